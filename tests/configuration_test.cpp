/*
 * Checks the settings from text to disk: parsing and formatting, then the `configuration` object
 * that creates, reads, resets and writes its file in the home folder, and last the probe that
 * tells whether a folder can be written. Tables pair an input with the expected values and the
 * expected text. The file tests share a fixture that points HOME at a temporary folder; a test
 * plants its file first, then start() constructs the object and reads, and get(), set() and
 * write_config() follow. Tests of refused writes run their work inside a lock on the folder and
 * skip where the system does not allow the lock.
 */
#include "settings/configuration.h"
#include "files/folder_probe.h"
#include "settings/settings_format.h"
#include "system/paths.h"
#include "text/translation.h"

#include "notice_lines.h"
#include "read_only_mount.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

// The mask keeps the permission, set-id and sticky bits and drops the file type. stat() needs no
// read permission on the file itself, so this works on a file of mode 0 as well.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs `work` on a thread of its own without the capabilities by which root
// ignores file modes, so that modes bind as they do for any user. Capabilities
// belong to a thread, so the rest of the test program keeps them. Returns why
// that could not be done, or nothing.
std::string with_file_modes_binding(const std::function<void()>& work) {
    std::string problem;
    // The join comes before the return, so `problem` and `work`, both captured by reference,
    // outlive the thread, and `problem` is read after its last write. `work` must not throw: an
    // exception that leaves a thread's function ends the whole program.
    std::thread([&] {
        // Process id 0 means the calling thread. Version 3 of the interface passes 64 capabilities
        // as two 32-bit words, hence the array of two.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &header, caps) != 0) {
            problem = std::string("capget: ") + std::strerror(errno);
            return;
        }
        // The capability number picks the word and the bit: CAP_DAC_OVERRIDE is 1, so word 0 and
        // mask 1 << 1; CAP_DAC_READ_SEARCH is 2, so word 0 and mask 1 << 2. Both must go, as the
        // second alone still lets a thread read files and search folders against their modes. For
        // an ordinary user the bits are clear already and nothing changes.
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            caps[cap / 32].effective &= ~(1u << (cap % 32));
        // On failure `work` is not run at all, since its result would say nothing about modes.
        if (syscall(SYS_capset, &header, caps) != 0) {
            problem = std::string("capset: ") + std::strerror(errno);
            return;
        }
        work();
    }).join();
    return problem;
}

// Runs `work` while `folder` lacks write permission and the modes bind; see above.
std::string with_folder_mode_locked(const std::string& folder, const std::function<void()>& work) {
    // 0555 still lets the folder be listed and entered, so what fails inside `work` is the making,
    // renaming and removing of entries. Files already in it keep their own modes.
    if (chmod(folder.c_str(), 0555) != 0)
        return std::string("chmod: ") + std::strerror(errno);
    const std::string problem = with_file_modes_binding(work);
    // Done even when `work` was not run, so that the caller can check the folder and remove it.
    // The mode becomes 0755 whatever it was before.
    chmod(folder.c_str(), 0755);
    return problem;
}

// Runs `work` while `folder` refuses new files; returns why it could not be locked.
using folder_lock = std::string (*)(const std::string& folder, const std::function<void()>& work);

}  // namespace

// ---- the file format

struct parse_case {
    // Also the last part of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores.
    const char* name;
    std::string text;
    settings_sections read;
    // Line numbers counted from 1, in rising order, of the lines that were skipped as no settings.
    std::vector<size_t> bad_lines;
    // What format_settings() makes of `read`, not a copy of `text`: comments are gone, separators
    // are " = " and a blank line follows each section.
    std::string written;
};

// GoogleTest finds this overload by the type of its argument and prints the name on a failure
// instead of the raw bytes of the row.
void PrintTo(const parse_case& c, std::ostream* out) { *out << c.name; }

class ParseSettings : public testing::TestWithParam<parse_case> {};

// The text is formatted from what was parsed, not from the expected sections, so the last check
// covers the way from file to file.
TEST_P(ParseSettings, ReadsAndWritesBack) {
    const parsed_settings parsed = parse_settings(GetParam().text);
    EXPECT_EQ(parsed.sections, GetParam().read);
    EXPECT_EQ(parsed.bad_lines, GetParam().bad_lines);
    EXPECT_EQ(format_settings(parsed.sections), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseSettings,
    testing::Values(
        parse_case{"both_separators",
                   "[general]\nconvert = yes\nconvertcmd: ffmpeg\n",
                   {{"general", {{"convert", "yes"}, {"convertcmd", "ffmpeg"}}}},
                   {},
                   "[general]\nconvert = yes\nconvertcmd = ffmpeg\n\n"},
        parse_case{"first_separator_wins",
                   "[s]\na = b:c=d\ne: f=g\nh=:i\n",
                   {{"s", {{"a", "b:c=d"}, {"e", "f=g"}, {"h", ":i"}}}},
                   {},
                   "[s]\na = b:c=d\ne = f=g\nh = :i\n\n"},
        parse_case{"blanks_around_the_separator",
                   "[s]\na=b\nc \t=\t d \t\nlong key   :   spaced value  \n",
                   {{"s", {{"a", "b"}, {"c", "d"}, {"long key", "spaced value"}}}},
                   {},
                   "[s]\na = b\nc = d\nlong key = spaced value\n\n"},
        parse_case{"keys_in_lower_case_section_names_as_they_stand",
                   "[General]\nSAVE_Videos_In = /Data/Videos\n",
                   {{"General", {{"save_videos_in", "/Data/Videos"}}}},
                   {},
                   "[General]\nsave_videos_in = /Data/Videos\n\n"},
        parse_case{"section_names_match_with_case",
                   "[general]\na = 1\n[General]\na = 2\n",
                   {{"general", {{"a", "1"}}}, {"General", {{"a", "2"}}}},
                   {},
                   "[general]\na = 1\n\n[General]\na = 2\n\n"},
        parse_case{"semicolon_after_a_blank_starts_a_comment",
                   "[s]\ncmd = ffmpeg -i %i ;-acodec mp3 %o\ntab = x\t; note\nfirst = a;b ;c\nkeep = a;b\n"
                   "bare =;x\nlead = ; not cut\n",
                   {{"s",
                     {{"cmd", "ffmpeg -i %i"},
                      {"tab", "x"},
                      {"first", "a;b ;c"},
                      {"keep", "a;b"},
                      {"bare", ";x"},
                      {"lead", "; not cut"}}}},
                   {},
                   "[s]\ncmd = ffmpeg -i %i\ntab = x\nfirst = a;b ;c\nkeep = a;b\nbare = ;x\nlead = ; not cut\n\n"},
        parse_case{"two_double_quotes_read_empty",
                   "[s]\na = \"\"\nb = \"\" \nc = \"\"\"\"\nd = \"x\"\ne = \"\" ; note\n",
                   {{"s", {{"a", ""}, {"b", ""}, {"c", "\"\"\"\""}, {"d", "\"x\""}, {"e", ""}}}},
                   {},
                   "[s]\na = \nb = \nc = \"\"\"\"\nd = \"x\"\ne = \n\n"},
        parse_case{"empty_values",
                   "[s]\na =\nb:\n",
                   {{"s", {{"a", ""}, {"b", ""}}}},
                   {},
                   "[s]\na = \nb = \n\n"},
        parse_case{"comments_and_blank_lines",
                   "# top\n; top\n\n[s]\n   \n\t\n# c\n; c\nrem c\nREM c\nRem\nrem\tx = 1\na = 1\n"
                   "remark = 2\nrem=3\n#=4\n",
                   {{"s", {{"a", "1"}, {"remark", "2"}, {"rem", "3"}}}},
                   {},
                   "[s]\na = 1\nremark = 2\nrem = 3\n\n"},
        parse_case{"continuation_lines",
                   "[s]\ncmd = ffmpeg\n  -i %i\n\t%o  \nnext = 1\n",
                   {{"s", {{"cmd", "ffmpeg\n-i %i\n%o"}, {"next", "1"}}}},
                   {},
                   "[s]\ncmd = ffmpeg\n\t-i %i\n\t%o\nnext = 1\n\n"},
        parse_case{"continuation_past_comments_and_blank_lines",
                   "[s]\na = one\n# note\n\n  two ; literal\n",
                   {{"s", {{"a", "one\ntwo ; literal"}}}},
                   {},
                   "[s]\na = one\n\ttwo ; literal\n\n"},
        parse_case{"percent_taken_literally",
                   "[s]\ncmd = ffmpeg -i %i %(name)s %% %o\n",
                   {{"s", {{"cmd", "ffmpeg -i %i %(name)s %% %o"}}}},
                   {},
                   "[s]\ncmd = ffmpeg -i %i %(name)s %% %o\n\n"},
        parse_case{"repeated_sections_merge_and_later_values_win",
                   "[a]\nx = 1\ny = 2\n[b]\nz = 3\n[a]\nx = 4\nw = 5\n",
                   {{"a", {{"x", "4"}, {"y", "2"}, {"w", "5"}}}, {"b", {{"z", "3"}}}},
                   {},
                   "[a]\nx = 4\ny = 2\nw = 5\n\n[b]\nz = 3\n\n"},
        parse_case{"header_ends_at_the_first_bracket",
                   "[general] ; main\n[odd]name]\na = 1\n",
                   {{"general", {}}, {"odd", {{"a", "1"}}}},
                   {},
                   "[general]\n\n[odd]\na = 1\n\n"},
        parse_case{"carriage_returns",
                   "[general]\r\nconvert = yes\r\nempty =\r\n\r\n",
                   {{"general", {{"convert", "yes"}, {"empty", ""}}}},
                   {},
                   "[general]\nconvert = yes\nempty = \n\n"},
        parse_case{"no_line_break_at_the_end", "[s]\na = b", {{"s", {{"a", "b"}}}}, {}, "[s]\na = b\n\n"},
        parse_case{"empty_file", "", {}, {}, ""},
        parse_case{"empty_section", "[s]\n", {{"s", {}}}, {}, "[s]\n\n"},
        parse_case{"lines_that_are_no_settings_are_skipped",
                   "a = 1\n  b\n[s]\njunk\nc = 2\n= 3\n: 4\n[]\n[x\n  [t]\nd = 4\n",
                   {{"s", {{"c", "2"}, {"d", "4"}}}},
                   {1, 2, 4, 6, 7, 8, 9, 10},
                   "[s]\nc = 2\nd = 4\n\n"},
        parse_case{"no_continuation_after_a_header_or_a_skipped_line",
                   "[s]\n  a = 1\nb = 2\njunk\n  more\n",
                   {{"s", {{"b", "2"}}}},
                   {2, 4, 5},
                   "[s]\nb = 2\n\n"}),
    [](const testing::TestParamInfo<parse_case>& info) { return std::string(info.param.name); });

// The tab is what marks a line as the continuation of a value. Without it the "y" of "x\ny" would
// stand at the start of its line, have no separator and be skipped as no setting.
TEST(FormatSettings, PutsATabAfterEachLineBreak) {
    const settings_sections sections{{"s", {{"a", "x\ny\n\nz"}}}};
    EXPECT_EQ(format_settings(sections), "[s]\na = x\n\ty\n\t\n\tz\n\n");
    // The empty line inside the value reads back as a blank line, which is skipped.
    EXPECT_EQ(parse_settings(format_settings(sections)).sections,
              (settings_sections{{"s", {{"a", "x\ny\nz"}}}}));
}

TEST(FormatSettings, ReadsBackWhatItWrote) {
    // The values hold characters that mean something elsewhere in a file: brackets, further
    // separators, semicolons and the word rem. They come back whole because a header is sought at
    // the start of a line, the first separator splits key from value, and a semicolon cuts a value
    // just when a blank inside the value comes before it.
    const settings_sections sections{
        {"general",
         {{"save_videos_in", "/home/u/Vid\xc3\xa9os [2009]"},
          {"convertcmd", "ffmpeg -i %i -acodec mp3 -ab 128 %o"},
          {"convert", "yes"},
          {"unknown", "a=b:c;d"},
          {"leading", ";x"},
          {"empty", ""},
          {"lines", "one\ntwo"}}},
        {"other", {}},
        {"General", {{"two words", "rem"}}}};
    const parsed_settings parsed = parse_settings(format_settings(sections));
    EXPECT_EQ(parsed.sections, sections);
    EXPECT_TRUE(parsed.bad_lines.empty());
}

// Random texts of the dialect's own pieces. The one thing that cannot come back is a key
// named rem (read from "rem=1"): written as "rem = 1" it is a comment.
TEST(FormatSettings, WhatWasReadSurvivesAWriteAndARead) {
    // Whole tokens rather than single bytes, so that headers, comments, quoted empties and
    // continuation lines turn up often in short texts.
    const std::vector<std::string> pieces{"[", "]", "=", ":", ";", " ", "\t", "\n", "\r", "#", "rem", "REM ",
                                          "\"\"", "a", "B", "x y", "%i", "\xc3\xa9", "\n  ", "\n\t"};
    // A fixed seed gives the same texts in every run, so a failure can be repeated.
    std::mt19937 random(20091216);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Between 0 and 39 pieces, so the empty text is tried too.
        for (unsigned i = random() % 40; i > 0; --i)
            text += pieces[random() % pieces.size()];
        const settings_sections read = parse_settings(text).sections;
        // Leaves out the texts that gave a key named exactly rem, for the reason above. Keys are
        // in lower case after parsing, so one comparison also covers "REM=1".
        if (std::any_of(read.begin(), read.end(), [](const auto& section) {
                return std::any_of(section.second.begin(), section.second.end(),
                                   [](const auto& key) { return key.first == "rem"; });
            }))
            continue;
        // Sections are compared, not texts, as comments, skipped lines and spacing are lost in the
        // first read. What format_settings() wrote must hold no line that its own reader would
        // skip.
        const parsed_settings again = parse_settings(format_settings(read));
        // Stops at the first failing text and prints it with its control characters escaped, as a
        // plain print would hide the tabs and carriage returns that matter here.
        ASSERT_EQ(again.sections, read) << testing::PrintToString(text);
        ASSERT_TRUE(again.bad_lines.empty()) << testing::PrintToString(text);
    }
}

TEST(FindSetting, MatchesKeysInAnyCaseAndSectionsExactly) {
    const settings_sections sections{{"general", {{"convert", "yes"}}}};
    // The result points to the value and is null when the section or key is missing, so it must be
    // checked before it is followed. Keys are compared whole: "convertcmd" does not find
    // "convert".
    ASSERT_NE(find_setting(sections, "general", "CONVERT"), nullptr);
    EXPECT_EQ(*find_setting(sections, "general", "Convert"), "yes");
    EXPECT_EQ(find_setting(sections, "General", "convert"), nullptr);
    EXPECT_EQ(find_setting(sections, "general", "convertcmd"), nullptr);
}

// "A" finds the stored key "a" and changes its value where it stands, before "b". A new key is
// stored in lower case, "New_Key" as "new_key", and a section that is not there yet is made.
TEST(SetSetting, KeepsThePlaceOfAKeyAndAddsAtTheEnd) {
    settings_sections sections{{"general", {{"a", "1"}, {"b", "2"}}}};
    set_setting(sections, "general", "A", "3");
    set_setting(sections, "general", "New_Key", "4");
    set_setting(sections, "extra", "x", "5");
    EXPECT_EQ(sections, (settings_sections{{"general", {{"a", "3"}, {"b", "2"}, {"new_key", "4"}}},
                                           {"extra", {{"x", "5"}}}}));
}

// The whole text must be one of the words: blanks around it are not trimmed, and "10" does not
// pass for "1". Anything else gives an empty optional, so a caller can tell a bad word from a
// plain false.
TEST(ParseBoolean, TakesTheEightWordsInAnyCase) {
    for (const char* word : {"1", "yes", "YES", "Yes", "true", "TRUE", "tRuE", "on", "ON"})
        EXPECT_EQ(parse_boolean(word), std::optional<bool>(true)) << word;
    for (const char* word : {"0", "no", "NO", "false", "False", "off", "OFF"})
        EXPECT_EQ(parse_boolean(word), std::optional<bool>(false)) << word;
    for (const char* word : {"", "y", "n", "2", "yes ", " no", "maybe", "enabled", "10", "00"})
        EXPECT_FALSE(parse_boolean(word).has_value()) << '"' << word << '"';
}

// ---- the settings file

class ConfigurationFile : public testing::Test {
protected:
    // Copies the old HOME before replacing it, since setenv() may make the pointer from getenv()
    // invalid. `config_` is left empty on purpose: constructing it already looks for the file, and
    // a test may first have to plant one or change HOME again.
    ConfigurationFile() {
        if (const char* home = std::getenv("HOME"))
            saved_home_ = home;
        setenv("HOME", home_.path().c_str(), 1);
    }
    // A HOME that was not set is removed again rather than set to an empty text, so later tests
    // see the environment as it was.
    ~ConfigurationFile() override {
        if (saved_home_)
            setenv("HOME", saved_home_->c_str(), 1);
        else
            unsetenv("HOME");
    }

    std::string file() const { return home_.file(".xklipsarc"); }
    // The file a first start must write, byte for byte and in this order. The download folder lies
    // in the temporary home, so the text is put together for each test.
    std::string defaults() const {
        return "[general]\nsave_videos_in = " + home_.file("downloads") +
               "\nconvert = no\nconvertcmd = ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o\n"
               "convert_filename_extension = .mp3\ndelete_source_file_after_converting = no\n\n";
    }
    // The five settings of [general] as get() gives them.
    std::array<std::string, 5> general() const {
        // get() throws std::out_of_range for a missing setting, so a test that lacks one of the
        // five fails here instead of comparing an empty text.
        return {config_->get("general", "save_videos_in"), config_->get("general", "convert"),
                config_->get("general", "convertcmd"), config_->get("general", "convert_filename_extension"),
                config_->get("general", "delete_source_file_after_converting")};
    }
    // Constructs and reads the settings as the program does at start-up; gives the lines it prints for that.
    std::string start() {
        // Drops any earlier object and constructs a new one, which takes its path from HOME as it
        // is now. The creation notices are put into text before readconfig() runs, and both parts
        // are joined in that order.
        config_.emplace();
        const std::string made = notice_lines(config_->creation_notices());
        return made + notice_lines(config_->readconfig());
    }

    temp_dir home_;
    // Empty until start() or emplace(). Constructing the object writes a default file if there is
    // none, so a planted file has to be there first.
    std::optional<configuration> config_;

private:
    std::optional<std::string> saved_home_;
};

TEST_F(ConfigurationFile, MissingFileIsCreatedWithTheDefaults) {
    // Constructed without start(), to show that the file is written by the constructor alone,
    // before any read.
    config_.emplace();
    const std::string out = notice_lines(config_->creation_notices());
    EXPECT_EQ(config_->configfilename, file());
    EXPECT_EQ(out, "Config file " + file() + " not found. Creating one for you...\n"
                   "Setting settings to default...\n");
    EXPECT_EQ(read_file(file()), defaults());
    // Neither a temporary file nor a backup is left; there were no old settings to keep.
    EXPECT_EQ(folder_entries(home_.path()), std::vector<std::string>{".xklipsarc"});

    // Reading the file just made must find nothing to complain of and must not change it.
    EXPECT_EQ(notice_lines(config_->readconfig()), "");
    EXPECT_EQ(read_file(file()), defaults());
    EXPECT_EQ(config_->get("general", "save_videos_in"), home_.file("downloads"));
    EXPECT_FALSE(config_->get_bool("general", "convert"));
    EXPECT_EQ(config_->get("general", "convertcmd"), "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o");
    EXPECT_EQ(config_->get("general", "convert_filename_extension"), ".mp3");
    EXPECT_FALSE(config_->get_bool("general", "delete_source_file_after_converting"));
}

using five_settings = std::array<std::string, 5>;

// One settings file that needs no reset. `values` has the texts as the user spelled them, such as
// "Yes", while `convert` and `delete_source` are what get_bool() makes of them.
struct valid_case {
    const char* name;
    std::string text;
    five_settings values;  // as get() gives them
    bool convert;
    bool delete_source;
    std::string written;  // by write_config()
};

void PrintTo(const valid_case& c, std::ostream* out) { *out << c.name; }

// Takes WithParamInterface, not TestWithParam: the fixture is a testing::Test already, and
// TestWithParam would bring in a second one.
class ValidSettingsFile : public ConfigurationFile, public testing::WithParamInterface<valid_case> {};

// Start-up must not rewrite a good file, so comments and spelling last until write_config(). After
// that the file holds just what the parser kept: "lame %i %o ; the old one" becomes "lame %i %o",
// while the unknown key and the other section stay.
TEST_P(ValidSettingsFile, IsLeftAsItStandsUntilWritten) {
    write_file(file(), GetParam().text);
    EXPECT_EQ(start(), "");
    EXPECT_EQ(read_file(file()), GetParam().text);
    EXPECT_EQ(general(), GetParam().values);
    EXPECT_EQ(config_->get_bool("general", "convert"), GetParam().convert);
    EXPECT_EQ(config_->get_bool("general", "delete_source_file_after_converting"), GetParam().delete_source);
    ASSERT_EQ(notice_lines(config_->write_config()), "");
    EXPECT_EQ(read_file(file()), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ValidSettingsFile,
    testing::Values(
        valid_case{"comments_other_sections_and_unknown_keys",
                   "# my settings\n[window]\nwidth = 640\n\n[general]\nsave_videos_in = /srv/videos\nconvert = Yes\n"
                   "convertcmd = lame %i %o ; the old one\nconvert_filename_extension = .ogg\n"
                   "delete_source_file_after_converting = 1\nextra = kept\n",
                   {"/srv/videos", "Yes", "lame %i %o", ".ogg", "1"},
                   true,
                   true,
                   "[window]\nwidth = 640\n\n[general]\nsave_videos_in = /srv/videos\nconvert = Yes\n"
                   "convertcmd = lame %i %o\nconvert_filename_extension = .ogg\n"
                   "delete_source_file_after_converting = 1\nextra = kept\n\n"},
        valid_case{"booleans_in_capitals",
                   "[general]\nsave_videos_in = /srv/videos\nconvert = TRUE\nconvertcmd = x\n"
                   "convert_filename_extension = .x\ndelete_source_file_after_converting = OFF\n",
                   {"/srv/videos", "TRUE", "x", ".x", "OFF"},
                   true,
                   false,
                   "[general]\nsave_videos_in = /srv/videos\nconvert = TRUE\nconvertcmd = x\n"
                   "convert_filename_extension = .x\ndelete_source_file_after_converting = OFF\n\n"},
        valid_case{"keys_in_capitals",
                   "[general]\nSAVE_VIDEOS_IN = /srv/videos\nConvert = yes\nCONVERTCMD = x %i\n"
                   "Convert_Filename_Extension = .x\nDELETE_SOURCE_FILE_AFTER_CONVERTING = no\n",
                   {"/srv/videos", "yes", "x %i", ".x", "no"},
                   true,
                   false,
                   "[general]\nsave_videos_in = /srv/videos\nconvert = yes\nconvertcmd = x %i\n"
                   "convert_filename_extension = .x\ndelete_source_file_after_converting = no\n\n"},
        // Once the default of a release, now the user's own value.
        valid_case{"the_earlier_default_command",
                   "[general]\nsave_videos_in = /srv/videos\nconvert = yes\n"
                   "convertcmd = ffmpeg -i %i -acodec mp3 -ab 128 %o\nconvert_filename_extension = .mp3\n"
                   "delete_source_file_after_converting = no\n",
                   {"/srv/videos", "yes", "ffmpeg -i %i -acodec mp3 -ab 128 %o", ".mp3", "no"},
                   true,
                   false,
                   "[general]\nsave_videos_in = /srv/videos\nconvert = yes\n"
                   "convertcmd = ffmpeg -i %i -acodec mp3 -ab 128 %o\nconvert_filename_extension = .mp3\n"
                   "delete_source_file_after_converting = no\n\n"}),
    [](const testing::TestParamInfo<valid_case>& info) { return std::string(info.param.name); });

// A file in which a needed setting is missing or is no boolean, and what it looks like after the
// reset.
struct reset_case {
    const char* name;
    std::string text;
    std::string written;  // %(downloads)s stands for the default download folder
};

void PrintTo(const reset_case& c, std::ostream* out) { *out << c.name; }

class ResetSettingsFile : public ConfigurationFile, public testing::WithParamInterface<reset_case> {};

// One bad setting resets all five: in "bad_boolean" the folder /srv/videos is dropped though
// nothing is wrong with it. Keys and sections the program does not know stay, and the old text
// goes to the backup unchanged, with the comments and spacing that the new file loses.
TEST_P(ResetSettingsFile, GetsEveryDefaultAndKeepsTheRest) {
    write_file(file(), GetParam().text);
    EXPECT_EQ(start(), "Setting settings to default...\n");
    EXPECT_EQ(general(), (five_settings{home_.file("downloads"), "no", "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o", ".mp3",
                                        "no"}));
    EXPECT_EQ(read_file(file()), fill(GetParam().written, {{"downloads", home_.file("downloads")}}));
    EXPECT_EQ(read_file(file() + ".bak"), GetParam().text);
}

// Settings that exist get their defaults in place, missing ones go to the end. In
// "missing_general_section" the section [General] does not count as [general], so it keeps its
// value and a new section is added after it.
INSTANTIATE_TEST_SUITE_P(
    Files, ResetSettingsFile,
    testing::Values(
        reset_case{"bad_boolean",
                   "[general]\nsave_videos_in = /srv/videos\nconvert = maybe\nconvertcmd = lame %i %o\n"
                   "convert_filename_extension = .ogg\ndelete_source_file_after_converting = yes\n"
                   "window_width = 640\n\n[other]\nkept = 1\n",
                   "[general]\nsave_videos_in = %(downloads)s\nconvert = no\n"
                   "convertcmd = ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o\nconvert_filename_extension = .mp3\n"
                   "delete_source_file_after_converting = no\nwindow_width = 640\n\n[other]\nkept = 1\n\n"},
        reset_case{"missing_general_section",
                   "[other]\nx = 1\n[General]\nconvert = yes\n",
                   "[other]\nx = 1\n\n[General]\nconvert = yes\n\n[general]\nsave_videos_in = %(downloads)s\n"
                   "convert = no\nconvertcmd = ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o\n"
                   "convert_filename_extension = .mp3\ndelete_source_file_after_converting = no\n\n"},
        reset_case{"missing_key",
                   "[general]\nsave_videos_in = /srv/videos\nconvert = no\n"
                   "convert_filename_extension = .x\ndelete_source_file_after_converting = no\n",
                   // The missing key is added at the end.
                   "[general]\nsave_videos_in = %(downloads)s\nconvert = no\nconvert_filename_extension = .mp3\n"
                   "delete_source_file_after_converting = no\nconvertcmd = ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o\n\n"}),
    [](const testing::TestParamInfo<reset_case>& info) { return std::string(info.param.name); });

TEST_F(ConfigurationFile, LargeBinaryFileIsReadWithoutHarm) {
    std::mt19937 bytes(7);
    // 1048576 - 4096 = 1044480 bytes. The 4096 left over have room for the header and the
    // [general] section, so the file stays within the size bound and really is parsed.
    std::string junk((1u << 20) - 4096, '\0');
    for (char& c : junk)
        c = static_cast<char>(bytes());
    // The leading line break ends the last line of the junk, so that the header stands at the
    // start of its own line.
    const std::string general =
        "\n[general]\nsave_videos_in = /srv/videos\nconvert = no\nconvertcmd = x %i\n"
        "convert_filename_extension = .x\ndelete_source_file_after_converting = no\n";
    write_file(file(), "[junk]\nblob = " + junk + general);
    const std::string out = start();
    // Just the reset is ruled out. Random bytes may well contain lines that are no settings, and a
    // notice about those is allowed.
    EXPECT_EQ(out.find("Setting settings to default..."), std::string::npos) << out;
    EXPECT_EQ(config_->get("general", "save_videos_in"), "/srv/videos");
    EXPECT_EQ(config_->get("general", "convertcmd"), "x %i");
    // What was kept of the junk is written back and read again the same.
    ASSERT_EQ(notice_lines(config_->write_config()), "");
    const std::string written = read_file(file());
    // The first write has brought the text into the formatter's own form, so another pass of
    // reading and formatting must give the same bytes.
    EXPECT_EQ(format_settings(parse_settings(written).sections), written);
}

TEST_F(ConfigurationFile, TemplateIsCutAtASemicolonAfterABlank) {
    start();
    // set() stores the text as given and write_config() writes it whole; the cut comes when the
    // file is read. "ffmpeg -i %i ;echo %o" then ends before the blank and semicolon, while ".a;b"
    // has no blank there and stays.
    config_->set("general", "convertcmd", "ffmpeg -i %i ;echo %o");
    config_->set("general", "convert_filename_extension", ".a;b");
    ASSERT_EQ(notice_lines(config_->write_config()), "");
    EXPECT_NE(read_file(file()).find("\nconvertcmd = ffmpeg -i %i ;echo %o\n"), std::string::npos);

    // A second object finds the same file through HOME, so it shows what is on disk and not what
    // the first one holds in memory.
    configuration again;
    EXPECT_EQ(notice_lines(again.readconfig()), "");
    EXPECT_EQ(again.get("general", "convertcmd"), "ffmpeg -i %i");
    EXPECT_EQ(again.get("general", "convert_filename_extension"), ".a;b");
}

TEST_F(ConfigurationFile, ContinuationLinesJoinAndAreWrittenWithATab) {
    write_file(file(),
               "[general]\nsave_videos_in = /srv/videos\nconvert = no\nconvertcmd = ffmpeg -i %i\n"
               "  -acodec mp3 %o\nconvert_filename_extension = .x\ndelete_source_file_after_converting = no\n");
    EXPECT_EQ(start(), "");
    // The indentation and trailing blanks of a continuation line are dropped, and the parts are
    // joined by a line break, not a blank. On writing, a single tab takes the place of the two
    // blanks, and reading that gives the same value.
    EXPECT_EQ(config_->get("general", "convertcmd"), "ffmpeg -i %i\n-acodec mp3 %o");
    ASSERT_EQ(notice_lines(config_->write_config()), "");
    EXPECT_NE(read_file(file()).find("\nconvertcmd = ffmpeg -i %i\n\t-acodec mp3 %o\n"), std::string::npos);
    configuration again;
    again.readconfig();
    EXPECT_EQ(again.get("general", "convertcmd"), "ffmpeg -i %i\n-acodec mp3 %o");
}

// Keys are found in any case, section names just as spelled. The two kinds of exception keep apart
// a setting that is not there (out_of_range) and one that is there but is no boolean
// (invalid_argument).
TEST_F(ConfigurationFile, Accessors) {
    start();
    config_->set("general", "CONVERT", "yes");
    EXPECT_EQ(config_->get("general", "convert"), "yes");
    EXPECT_TRUE(config_->get_bool("general", "Convert"));
    EXPECT_THROW(config_->get("General", "convert"), std::out_of_range);
    EXPECT_THROW(config_->get("general", "missing"), std::out_of_range);
    EXPECT_THROW(config_->get_bool("general", "missing"), std::out_of_range);
    EXPECT_THROW(config_->get_bool("general", "convertcmd"), std::invalid_argument);
    // Neither the section nor the key exists. Both are added, behind [general], with the key in
    // lower case.
    config_->set("window", "Width", "640");
    ASSERT_EQ(notice_lines(config_->write_config()), "");
    EXPECT_EQ(read_file(file()),
              "[general]\nsave_videos_in = " + home_.file("downloads") +
                  "\nconvert = yes\nconvertcmd = ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o\n"
                  "convert_filename_extension = .mp3\ndelete_source_file_after_converting = no\n\n"
                  "[window]\nwidth = 640\n\n");
}

TEST_F(ConfigurationFile, WriteLeavesNoTemporaryFileAndKeepsTheMode) {
    start();
    ASSERT_EQ(chmod(file().c_str(), 0640), 0);
    // Written several times, so that a mode lost or a leftover made by an earlier write would show
    // after the later ones. No setting is changed in between, so the content must still be the
    // defaults.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(notice_lines(config_->write_config()), "");
    EXPECT_EQ(folder_entries(home_.path()), std::vector<std::string>{".xklipsarc"});
    EXPECT_EQ(mode_of(file()), 0640u);
    EXPECT_EQ(read_file(file()), defaults());
}

TEST_F(ConfigurationFile, LinkedFileStaysALink) {
    // The file has one of the five settings, which forces a reset and so a write through the link.
    // The target gets the new text and the link stays, while the backup goes beside the link:
    // "dotfiles" still holds a single file.
    ASSERT_EQ(mkdir(home_.file("dotfiles").c_str(), 0755), 0);
    write_file(home_.file("dotfiles/xklipsarc"), "[general]\nsave_videos_in = /srv/videos\n");
    ASSERT_EQ(symlink("dotfiles/xklipsarc", file().c_str()), 0);
    EXPECT_EQ(start(), "Setting settings to default...\n");
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(read_file(home_.file("dotfiles/xklipsarc")), defaults());
    EXPECT_EQ(folder_entries(home_.path()), (std::vector<std::string>{".xklipsarc", ".xklipsarc.bak", "dotfiles"}));
    EXPECT_EQ(folder_entries(home_.file("dotfiles")), std::vector<std::string>{"xklipsarc"});
    EXPECT_EQ(read_file(file() + ".bak"), "[general]\nsave_videos_in = /srv/videos\n");
}

TEST_F(ConfigurationFile, AResetReplacesAnEarlierBackup) {
    write_file(file() + ".bak", "[general]\nsave_videos_in = /first\n");
    // "sometimes" is no boolean, which brings on the reset. There is one backup, not a series: the
    // text with /first gives way to the file just replaced.
    const std::string second = "[general]\nsave_videos_in = /second\nconvert = sometimes\n";
    write_file(file(), second);
    EXPECT_EQ(start(), "Setting settings to default...\n");
    EXPECT_EQ(read_file(file() + ".bak"), second);
    EXPECT_EQ(read_file(file()), defaults());
    EXPECT_EQ(folder_entries(home_.path()), (std::vector<std::string>{".xklipsarc", ".xklipsarc.bak"}));
}

// A link where the backup goes is replaced, and what it points to stays.
TEST_F(ConfigurationFile, TheBackupDoesNotFollowALink) {
    // The opposite of the settings file itself, whose link is followed: writing the backup through
    // this link would overwrite the user's "elsewhere".
    write_file(home_.file("elsewhere"), "mine\n");
    ASSERT_EQ(symlink("elsewhere", (file() + ".bak").c_str()), 0);
    const std::string old = "[general]\nconvert = maybe\n";
    write_file(file(), old);
    EXPECT_EQ(start(), "Setting settings to default...\n");
    EXPECT_FALSE(std::filesystem::is_symlink(file() + ".bak"));
    EXPECT_EQ(read_file(file() + ".bak"), old);
    EXPECT_EQ(read_file(home_.file("elsewhere")), "mine\n");
}

TEST_F(ConfigurationFile, AFileThatCannotBeKeptIsNotReset) {
    // A folder under the backup's name cannot be replaced by a file, so keeping the old settings
    // fails. The reset then stops short of the disk: the file keeps its text, and the defaults
    // hold in memory for this run.
    ASSERT_EQ(mkdir((file() + ".bak").c_str(), 0755), 0);
    const std::string old = "[general]\nsave_videos_in = /srv/videos\nconvert = maybe\n";
    write_file(file(), old);
    EXPECT_EQ(start(), "Setting settings to default...\nCould not keep the old settings as " + file() +
                           ".bak: Is a directory. " + file() + " stays as it is.\n");
    EXPECT_EQ(read_file(file()), old);
    EXPECT_EQ(config_->get("general", "save_videos_in"), home_.file("downloads"));
    EXPECT_EQ(folder_entries(home_.path()), (std::vector<std::string>{".xklipsarc", ".xklipsarc.bak"}));
}

// One way to make the home folder refuse writes, with the system's error text that the notice must
// end in. The two ways give different errors, so the text also shows that the real cause is passed
// on.
struct lock_case {
    const char* name;
    folder_lock lock;
    const char* reason;
};

void PrintTo(const lock_case& c, std::ostream* out) { *out << c.name; }

class UnwritableHome : public ConfigurationFile, public testing::WithParamInterface<lock_case> {};

TEST_P(UnwritableHome, WriteFailsCleanly) {
    // Before the lock, because the first start has to create the file in this folder.
    start();
    config_->set("general", "convert", "yes");
    bool written = true;
    std::string out;
    // The lock gives back just its own problem, so the outcome leaves through the captured
    // variables and is checked after the folder is open again. write_config() gives nothing on
    // success and a notice on failure.
    const std::string problem = GetParam().lock(home_.path(), [&] {
        const std::optional<settings_notice> unwritten = config_->write_config();
        written = !unwritten;
        out = notice_lines(unwritten);
    });
    if (!problem.empty())
        GTEST_SKIP() << "cannot lock the folder: " << problem;
    EXPECT_FALSE(written);
    EXPECT_EQ(out, "Could not write the settings file " + file() + ": " + GetParam().reason + "\n");
    // The failed write must leave the old file whole and no temporary file beside it. The value
    // set before stays in memory.
    EXPECT_EQ(read_file(file()), defaults());
    EXPECT_EQ(folder_entries(home_.path()), std::vector<std::string>{".xklipsarc"});
    EXPECT_TRUE(config_->get_bool("general", "convert"));
}

INSTANTIATE_TEST_SUITE_P(Locks, UnwritableHome,
                         testing::Values(lock_case{"no_write_permission", with_folder_mode_locked, "Permission denied"},
                                         lock_case{"read_only_mount", with_read_only_folder, "Read-only file system"}),
                         [](const testing::TestParamInfo<lock_case>& info) { return std::string(info.param.name); });

TEST_F(ConfigurationFile, UnreadableFileLeavesTheDefaultsInMemoryAndTheFileAlone) {
    const std::string text =
        "[general]\nsave_videos_in = /srv/videos\nconvert = yes\nconvertcmd = x\n"
        "convert_filename_extension = .x\ndelete_source_file_after_converting = no\n";
    write_file(file(), text);
    ASSERT_EQ(chmod(file().c_str(), 0), 0);
    std::string out;
    // start() runs on the helper thread because root would otherwise read the file in spite of
    // mode 0.
    const std::string problem = with_file_modes_binding([&] { out = start(); });
    // Taken before the chmod below, to show that start() left the mode at 0. The chmod then lets
    // an ordinary user's read_file() read the text.
    const mode_t mode = mode_of(file());
    chmod(file().c_str(), 0600);
    if (!problem.empty())
        GTEST_SKIP() << "cannot make file modes bind: " << problem;
    // The notice has no line about a reset: a file that cannot be read is not judged, replaced or
    // backed up.
    EXPECT_EQ(out, "Could not read the settings file " + file() + ": Permission denied. Using the defaults.\n");
    EXPECT_EQ(config_->get("general", "save_videos_in"), home_.file("downloads"));
    EXPECT_FALSE(config_->get_bool("general", "convert"));
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(read_file(file()), text);
}

struct not_regular_case {
    const char* name;
    // Puts something other than a regular file at `path`, in the folder `home`.
    void (*plant)(const std::string& path, const std::string& home);
};

void PrintTo(const not_regular_case& c, std::ostream* out) { *out << c.name; }

class NotARegularFile : public ConfigurationFile, public testing::WithParamInterface<not_regular_case> {};

// Device and inode together identify a file, so a file put in place of another under the same name
// does not compare equal. The mode has the type bits too.
struct node {
    dev_t device;
    ino_t inode;
    mode_t mode;
    bool operator==(const node& other) const {
        return device == other.device && inode == other.inode && mode == other.mode;
    }
};

// lstat() describes a link itself and not its target, so a link replaced by a regular file is
// noticed. An empty optional means that lstat() failed, as it does when nothing is there.
std::optional<node> node_at(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return node{st.st_dev, st.st_ino, st.st_mode};
}

// A link to /dev/null silences a dotfile; run as root, a rewrite through it would make the device a file.
TEST_P(NotARegularFile, IsNeitherReadNorReplaced) {
    GetParam().plant(file(), home_.path());
    const std::vector<std::string> entries = folder_entries(home_.path());
    const auto before = node_at(file());
    // Follows the links, so that for a link such as the one to /dev/null the target is compared as
    // well. For something that is no link this is the same node as above.
    const auto target_before = node_at(std::filesystem::weakly_canonical(file()));
    const std::string notice = file() + " is not a regular file; the settings are not saved\n";
    // Opening a fifo for reading normally waits for a writer, and there is none here. That start()
    // returns at all shows that the kind of file is found out without such an open.
    EXPECT_EQ(start(), notice);
    EXPECT_EQ(general(), (five_settings{home_.file("downloads"), "no", "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o", ".mp3",
                                        "no"}));
    // The change is accepted in memory, and the write answers with the same notice as the start
    // and touches nothing.
    config_->set("general", "convert", "yes");
    EXPECT_EQ(notice_lines(config_->write_config()), notice);
    EXPECT_EQ(folder_entries(home_.path()), entries);
    EXPECT_EQ(node_at(file()), before);
    EXPECT_EQ(node_at(std::filesystem::weakly_canonical(file())), target_before);
}

// The ASSERT macros return from the function they stand in without a value, so this helper and the
// next must return void.
void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); }

void make_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy() also writes the ending zero byte into sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // bind() is what makes the socket file at the path. close() does not remove it, so it is still
    // there for the test.
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    close(fd);
}

// The plain targets "fifo" and "dotfiles/xklipsarc" are resolved from the folder of the link, the
// temporary home. In "link_to_nothing" the folder "dotfiles" does not exist; the program must not
// take the dangling link for a missing file and create one.
INSTANTIATE_TEST_SUITE_P(
    Things, NotARegularFile,
    testing::Values(
        not_regular_case{"link_to_dev_null",
                         [](const std::string& path, const std::string&) {
                             ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
                         }},
        not_regular_case{"link_to_a_fifo",
                         [](const std::string& path, const std::string& home) {
                             make_fifo(home + "/fifo");
                             ASSERT_EQ(symlink("fifo", path.c_str()), 0);
                         }},
        not_regular_case{"fifo", [](const std::string& path, const std::string&) { make_fifo(path); }},
        not_regular_case{"socket", [](const std::string& path, const std::string&) { make_socket(path); }},
        not_regular_case{"folder",
                         [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        not_regular_case{"link_to_nothing",
                         [](const std::string& path, const std::string&) {
                             ASSERT_EQ(symlink("dotfiles/xklipsarc", path.c_str()), 0);
                         }}),
    [](const testing::TestParamInfo<not_regular_case>& info) { return std::string(info.param.name); });

// Too large to be settings, it is kept as the backup, and the defaults take its place.
TEST_F(ConfigurationFile, AFileLargerThanTheBoundIsResetAndKept) {
    // Apart from its length this is a good settings file, so the size alone can be the cause of
    // the reset.
    const std::string valid =
        "[general]\nsave_videos_in = /srv/videos\nconvert = no\nconvertcmd = x %i\n"
        "convert_filename_extension = .x\ndelete_source_file_after_converting = no\n[junk]\nblob = ";
    // One byte over the bound: valid.size() bytes, then largest_settings_file - valid.size() times
    // "x", then the line break, together largest_settings_file + 1.
    const std::string text = valid + std::string(largest_settings_file + 1 - valid.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), largest_settings_file + 1);
    write_file(file(), text);
    EXPECT_EQ(start(), "Could not read the settings file " + file() +
                           ": it is larger than 1048576 bytes. Using the defaults.\n"
                           "Setting settings to default...\n");
    EXPECT_EQ(config_->get("general", "save_videos_in"), home_.file("downloads"));
    EXPECT_EQ(read_file(file()), defaults());
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print two texts of a megabyte on a failure.
    EXPECT_TRUE(read_file(file() + ".bak") == text);
    EXPECT_EQ(folder_entries(home_.path()), (std::vector<std::string>{".xklipsarc", ".xklipsarc.bak"}));
}

// Names of four letters or digits, so that as many as can be fit in the bound.
std::string short_name(size_t number) {
    // Writes the number in base 36 with the lowest digit first: 37 gives "b" for 37 % 36 = 1, then
    // "b" for 37 / 36 = 1, then "aa", so "bbaa". Names stay distinct up to 36^4 = 1679616, far
    // above the number of lines used here.
    const char* const digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name;
    for (int i = 0; i < 4; ++i, number /= 36)
        name += digits[number % 36];
    return name;
}

// A kind of line, made from its number, and how many of them to put after the [general] settings.
struct crowded_case {
    const char* name;
    std::string (*line)(size_t number);
    size_t lines;
};

void PrintTo(const crowded_case& c, std::ostream* out) { *out << c.name; }

class CrowdedSettingsFile : public ConfigurationFile, public testing::WithParamInterface<crowded_case> {};

// Processor time of the calling thread alone, so work handed to another thread would not be
// counted. The result counts seconds as a double.
std::chrono::duration<double> thread_time() {
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Each section or key was looked for among all before it: these took 25 seconds of processor time and more.
// Read in one pass they take half a second, some more under the sanitizers. Processor time, as a loaded
// machine stretches the clock's.
TEST_P(CrowdedSettingsFile, IsReadInOnePass) {
    std::string text =
        "[general]\nsave_videos_in = /srv/videos\nconvert = no\nconvertcmd = x %i\n"
        "convert_filename_extension = .x\ndelete_source_file_after_converting = no\n";
    // The lines follow [general] directly, so in the "keys" row all of them become keys of that
    // section, and in the "sections" row each opens an empty section of its own.
    for (size_t i = 0; i < GetParam().lines; ++i)
        text += GetParam().line(i);
    // Guards the measurement: a larger file would be turned away for its size and the parser would
    // not have to do the work.
    ASSERT_LE(text.size(), largest_settings_file);
    write_file(file(), text);
    const auto began = thread_time();
    // No output also means that none of the many lines was skipped and that no reset took place.
    EXPECT_EQ(start(), "");
    EXPECT_LT((thread_time() - began).count(), 8.0);
    EXPECT_EQ(config_->get("general", "save_videos_in"), "/srv/videos");
}

// The counts come close to the bound of 1048576 bytes. "[aaaa]\n" has 7 bytes, and 145000 of them
// make 1015000; "aaaa=\n" has 6, and 165000 make 990000.
INSTANTIATE_TEST_SUITE_P(
    Files, CrowdedSettingsFile,
    testing::Values(crowded_case{"sections", [](size_t i) { return "[" + short_name(i) + "]\n"; }, 145000},
                    crowded_case{"keys", [](size_t i) { return short_name(i) + "=\n"; }, 165000}),
    [](const testing::TestParamInfo<crowded_case>& info) { return std::string(info.param.name); });

TEST_F(ConfigurationFile, LinesThatAreNoSettingsAreReportedOnce) {
    const std::string text =
        "stray = 1\n[general]\nsave_videos_in = /srv/videos\nconvert = no\nconvertcmd = x\n"
        "convert_filename_extension = .x\nnonsense\ndelete_source_file_after_converting = no\n";
    write_file(file(), text);
    EXPECT_EQ(start(), "Ignored lines of " + file() + " that are not settings; the first is line 1\n");
    EXPECT_EQ(config_->get("general", "save_videos_in"), "/srv/videos");
    EXPECT_EQ(read_file(file()), text);
}

TEST_F(ConfigurationFile, HomeDirectory) {
    EXPECT_EQ(home_directory(), home_.path());
    std::string from_passwords;
    // Copied at once, as the entry lies in storage that a later getpwuid() call, here or in the
    // tested code, may overwrite.
    if (const passwd* entry = getpwuid(getuid()))
        from_passwords = entry->pw_dir;
    ASSERT_FALSE(from_passwords.empty());
    // An empty HOME must be treated like a missing one; taken as it is, it would put the settings
    // file in the root folder. The fixture's destructor restores the variable.
    setenv("HOME", "", 1);
    EXPECT_EQ(home_directory(), from_passwords);
    unsetenv("HOME");
    EXPECT_EQ(home_directory(), from_passwords);
}

TEST_F(ConfigurationFile, HomeWithATrailingSlash) {
    // file() is built from the path without the slash, so the name in the notice and in
    // configfilename must not have a doubled one.
    setenv("HOME", (home_.path() + "/").c_str(), 1);
    EXPECT_EQ(start(), "Config file " + file() + " not found. Creating one for you...\n"
                       "Setting settings to default...\n");
    EXPECT_EQ(config_->configfilename, file());
    EXPECT_EQ(read_file(file()), defaults());
}

// ---- the folder probe

TEST(FolderProbe, WritableFolderKeepsNoProbeFile) {
    temp_dir dir;
    // Whatever the probe makes to find its answer must be gone when it returns.
    EXPECT_TRUE(folder_is_writable(dir.path()));
    EXPECT_TRUE(folder_entries(dir.path()).empty());
}

// Something that already bears the probe file's name. A probe that opened, emptied or removed it
// would harm a file of the user's.
struct planted_case {
    const char* name;
    // Plants something named like a probe file in `folder`, with its target (if any) in `elsewhere`.
    void (*plant)(const std::string& folder, const std::string& elsewhere);
};

void PrintTo(const planted_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class FolderProbeBeside : public testing::TestWithParam<planted_case> {};

TEST_P(FolderProbeBeside, TouchesNothingThatIsThere) {
    temp_dir dir;
    temp_dir elsewhere;
    write_file(elsewhere.file("keep"), "the user's file");
    GetParam().plant(dir.path(), elsewhere.path());
    // Taken after the planting, so the planted entry must still be listed after the probe. The
    // folder also counts as writable although that name is in use.
    const std::vector<std::string> before = folder_entries(dir.path());
    EXPECT_TRUE(folder_is_writable(dir.path()));
    EXPECT_EQ(folder_entries(dir.path()), before);
    // For "dangling_link" this shows that the probe did not write through the link: that would
    // have made the file "made".
    EXPECT_EQ(folder_entries(elsewhere.path()), std::vector<std::string>{"keep"});
    EXPECT_EQ(read_file(elsewhere.file("keep")), "the user's file");
}

// The "regular_file" row uses a hard link, a second name for "keep" itself, so a change made
// through the planted name would show in the text of "keep". link() needs both temporary folders
// on the same file system.
INSTANTIATE_TEST_SUITE_P(
    Planted, FolderProbeBeside,
    testing::Values(
        planted_case{"regular_file",
                     [](const std::string& folder, const std::string& elsewhere) {
                         ASSERT_EQ(link((elsewhere + "/keep").c_str(), (folder + "/klipsa_test.testfile").c_str()), 0);
                     }},
        planted_case{"link_to_a_file",
                     [](const std::string& folder, const std::string& elsewhere) {
                         ASSERT_EQ(symlink((elsewhere + "/keep").c_str(), (folder + "/klipsa_test.testfile").c_str()), 0);
                     }},
        planted_case{"dangling_link", [](const std::string& folder, const std::string& elsewhere) {
                         ASSERT_EQ(symlink((elsewhere + "/made").c_str(), (folder + "/klipsa_test.testfile").c_str()), 0);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderProbe, MissingFolder) {
    temp_dir dir;
    // A missing folder is reported and not created. The empty path is refused too and does not
    // stand for the current folder.
    EXPECT_FALSE(folder_is_writable(dir.file("missing")));
    EXPECT_FALSE(folder_is_writable(""));
    EXPECT_TRUE(folder_entries(dir.path()).empty());
}

TEST(FolderProbe, PathUnderARegularFile) {
    temp_dir dir;
    write_file(dir.file("plain"), "x");
    // The path exists and can be written, but it is no folder, so nothing can be made under it.
    EXPECT_FALSE(folder_is_writable(dir.file("plain")));
    EXPECT_EQ(read_file(dir.file("plain")), "x");
}

TEST(FolderProbe, FolderWithoutWritePermission) {
    temp_dir dir;
    // Starts as true, so the false expected below can come just from a probe that ran inside the
    // lock.
    bool writable = true;
    const std::string problem = with_folder_mode_locked(dir.path(), [&] { writable = folder_is_writable(dir.path()); });
    if (!problem.empty())
        GTEST_SKIP() << "cannot make file modes bind: " << problem;
    EXPECT_FALSE(writable);
    EXPECT_TRUE(folder_entries(dir.path()).empty());
}

TEST(FolderProbe, ReadOnlyMount) {
    temp_dir dir;
    // A file under the probe's own name is there beforehand. A probe must not conclude from its
    // presence that the folder can be written, and the file must keep its text.
    write_file(dir.file("klipsa_test.testfile"), "kept");
    bool writable = true;
    const std::string problem = with_read_only_folder(dir.path(), [&] { writable = folder_is_writable(dir.path()); });
    if (!problem.empty())
        GTEST_SKIP() << "no read-only bind mount: " << problem;
    EXPECT_FALSE(writable);
    EXPECT_EQ(read_file(dir.file("klipsa_test.testfile")), "kept");
    // Outside the lock the same folder is writable, so the refusal above came from the read-only
    // mount and not from the planted file.
    EXPECT_TRUE(folder_is_writable(dir.path()));
}
