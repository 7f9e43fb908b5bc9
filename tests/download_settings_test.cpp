/*
 * Checks how the [download] section of the settings file is read, checked, kept and written back,
 * and how a rate limit is turned from text to a number and back. Two ways in are covered: a
 * configuration object, which can write the file, and read_settings_if_present, the command-line
 * program's reading, which must leave the file alone. The tests on files share a fixture that
 * points HOME at a temporary folder; they write a settings file there, read it, and compare both
 * the numbers and the exact lines printed. The table of rows runs twice, the second time under
 * German number formatting.
 */
#include "settings/configuration.h"
#include "settings/settings_format.h"
#include "settings/terminal_settings.h"
#include "text/translation.h"

#include "notice_lines.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace klipsa;
using klipsa::testing_support::file_exists;
using klipsa::testing_support::german_numbers;
using klipsa::testing_support::notice_lines;
using klipsa::testing_support::read_file;
using klipsa::testing_support::temp_dir;
using klipsa::testing_support::wait_until;
using klipsa::testing_support::write_file;
using namespace std::chrono_literals;

namespace {

// The lines the front end prints for what checking [download] had to say.
std::string checked(configuration& config, download_settings& got) {
    // A fresh list for each call, so an empty answer to a second call shows that a complaint was
    // not repeated, not that it was left over or cleared.
    settings_notices notices;
    got = config.get_download_settings(notices);
    return notice_lines(notices);
}

// The same for the command-line program's reading.
std::string read_for_terminal(const std::string& path, download_settings& got) {
    // The numbers and the notices come from one read, so they describe the same state of the file.
    const terminal_settings read = read_settings_if_present(path);
    got = read.download;
    return notice_lines(read.notices);
}

// A complete [general] section, so that start() has nothing to say. Its values differ from the
// defaults, so a test can tell which of the two it got, and "extra" must survive a write. The
// blank line at the end is what a write leaves after a section, which lets the text be compared
// byte for byte.
const std::string general =
    "[general]\nsave_videos_in = /srv/videos\nconvert = yes\nconvertcmd = lame %i %o\n"
    "convert_filename_extension = .ogg\ndelete_source_file_after_converting = 1\nextra = kept\n\n";

// A home folder of its own for each test, so the settings file is ours.
class SettingsHome : public testing::Test {
protected:
    SettingsHome() {
        // Copied into a string before setenv, which may invalidate the pointer getenv gave.
        if (const char* home = std::getenv("HOME"))
            saved_home_ = home;
        setenv("HOME", home_.path().c_str(), 1);
    }
    // Runs before the members are destroyed, so HOME points away from the temporary folder before
    // that folder goes.
    ~SettingsHome() override {
        if (saved_home_)
            setenv("HOME", saved_home_->c_str(), 1);
        else
            unsetenv("HOME");
    }

    // The settings file's place under the changed HOME; a configuration is given no path, so this
    // name must match the one it looks for itself.
    std::string file() const { return home_.file(".xklipsarc"); }

    // Starts as the program does; the start itself must say nothing.
    configuration& start() { return start_saying(""); }
    // Makes a new configuration, reads the file and expects exactly the lines in `said`: first
    // those from creating it, then those from reading. The empty text means that neither step may
    // say anything.
    configuration& start_saying(const std::string& said) {
        // Destroys the configuration of an earlier start, so whatever it held in memory is gone
        // and the next values must come from the file. A reference from an earlier start must not
        // be used for the old state after this.
        config_.emplace();
        const std::string made = notice_lines(config_->creation_notices());
        EXPECT_EQ(made + notice_lines(config_->readconfig()), said);
        return *config_;
    }

    // Declared before config_, so it is destroyed after it: the folder outlives the configuration
    // that works in it.
    temp_dir home_;
    std::optional<configuration> config_;

private:
    // Empty when HOME was not set at all, which the destructor must tell apart from a HOME set to
    // an empty text.
    std::optional<std::string> saved_home_;
};

// ---- values

struct value_case {
    // Becomes the end of the test's name through row_name, so it must be unique in the table and
    // hold letters, digits and underscores alone.
    const char* name;
    std::string section;  // the [download] part of the file
    // What must be in force after checking, with the default in place of a bad or missing value.
    download_settings read;
    std::string said;     // what the first read prints
    // Needed where the spelling or order of the file is kept, as in "08" or "500k", or where
    // max_rate is written too. Null stands for the plain connections and retries lines that
    // check_row builds.
    const char* written = nullptr;  // [download] as written back, when not just the numbers read
};

// GoogleTest finds this by the argument's type and prints the row's name in place of the bytes of
// the struct.
void PrintTo(const value_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

// Builds the full expected line. The key picks both the range and the default: "17" for
// connections gives "1 to 16" and "using 4", while "101" for retries gives "0 to 100" and "using
// 5".
std::string bad_line(const std::string& value, const std::string& key, const std::string& file) {
    const bool connections = key == "connections";
    return "Invalid value \"" + value + "\" for " + key + " in the section [download] of " + file +
           " (a whole number from " + (connections ? "1 to 16" : "0 to 100") + " is wanted); using " +
           (connections ? "4" : "5") + "\n";
}

// A rate needs its own line, as it takes units and fractions; a bad one falls back to 0, which is
// no limit.
std::string bad_rate_line(const std::string& value, const std::string& file) {
    return "Invalid value \"" + value + "\" for max_rate in the section [download] of " + file +
           " (bytes per second such as 500k or 2M, at most 4096M, or 0 for no limit, is wanted); using 0\n";
}

// For a key absent from a section that is there. With no [download] section at all the defaults
// are taken silently, as the row "no_section" expects, and an absent max_rate is never complained
// of in these rows.
std::string missing_line(const std::string& key, const std::string& file) {
    return "No value for " + key + " in the section [download] of " + file + "; using " +
           (key == "connections" ? "4" : "5") + "\n";
}

class DownloadValues : public SettingsHome, public testing::WithParamInterface<value_case> {
protected:
    // `said` names the file with the placeholder FILE.
    std::string expected_said() const {
        // The table is built before a fixture has its folder, so the path can be filled in only
        // here. Each round searches from the start until no placeholder is left, as a row may have
        // two complaints; the path itself must therefore not contain the word FILE.
        std::string said = GetParam().said;
        for (size_t at; (at = said.find("FILE")) != std::string::npos;)
            said.replace(at, 4, file());
        return said;
    }
    // Read, checked once, kept and written back.
    void check_row();
};

// Takes one row through four stages whose order matters: the first check, which may complain; a
// second on the same object, which must not; a write; and a new start from the written file. Both
// parameterized suites share it, so a change here affects the C and the German runs.
void DownloadValues::check_row() {
    const value_case& row = GetParam();
    write_file(file(), general + row.section);
    configuration& config = start();

    download_settings got;
    EXPECT_EQ(checked(config, got), expected_said());
    EXPECT_EQ(got.connections, row.read.connections);
    EXPECT_EQ(got.retries, row.read.retries);
    EXPECT_EQ(got.max_rate, row.read.max_rate);

    // The default taken for a bad value is kept, so it is not said again.
    EXPECT_EQ(checked(config, got), "");
    EXPECT_EQ(got.connections, row.read.connections);
    EXPECT_EQ(got.retries, row.read.retries);
    EXPECT_EQ(got.max_rate, row.read.max_rate);

    // Checking never touches the file; a write puts in what was read, [general] as it stood.
    EXPECT_EQ(read_file(file()), general + row.section);
    ASSERT_EQ(notice_lines(config.write_config()), "");
    // general stands first in the file, so its length is where [download] begins, and the two
    // parts can be compared apart.
    const std::string written = read_file(file());
    EXPECT_EQ(written.substr(0, general.size()), general);
    // The section is written even if the file had none: "no_section" ends with connections = 4 and
    // retries = 5. No max_rate line is added where the file had none and no limit is set.
    const std::string numbers = "[download]\nconnections = " + std::to_string(row.read.connections) +
                                "\nretries = " + std::to_string(row.read.retries) + "\n\n";
    EXPECT_EQ(written.substr(general.size()), row.written ? row.written : numbers);

    // The written file must now be read without a complaint: bad values were replaced by their
    // defaults and missing keys added, so the same numbers come back from disk.
    configuration& again = start();
    EXPECT_EQ(checked(again, got), "");
    EXPECT_EQ(got.connections, row.read.connections);
    EXPECT_EQ(got.retries, row.read.retries);
    EXPECT_EQ(got.max_rate, row.read.max_rate);
}

TEST_P(DownloadValues, AreCheckedOnceKeptAndWrittenBack) { check_row(); }

// The rows try both ends of each range and the values just outside, then texts that a lenient
// number parser would let through, such as "4x", "+4" and "2.5". A bad value must not spoil its
// neighbour: connections = 17 with retries = 9 gives 4 and 9. For rates, 3 << 19 is 1572864, which
// is 1.5 times 1048576.
std::vector<value_case> value_cases() {
    return {

        value_case{"valid", "[download]\nconnections = 8\nretries = 20\n", {8, 20}, ""},
        value_case{"lowest", "[download]\nconnections = 1\nretries = 0\n", {1, 0}, ""},
        value_case{"highest", "[download]\nconnections = 16\nretries = 100\n", {16, 100}, ""},
        value_case{"blanks_around_trimmed", "[download]\nconnections =  8 \nretries =\t7\t\n", {8, 7}, ""},
        value_case{"leading_zero", "[download]\nconnections = 08\nretries = 5\n", {8, 5}, "",
                   "[download]\nconnections = 08\nretries = 5\n\n"},
        value_case{"no_section", "", {4, 5}, ""},
        value_case{"zero_connections", "[download]\nconnections = 0\nretries = 9\n", {4, 9},
                   bad_line("0", "connections", "FILE")},
        value_case{"seventeen_connections", "[download]\nconnections = 17\nretries = 9\n", {4, 9},
                   bad_line("17", "connections", "FILE")},
        value_case{"negative", "[download]\nconnections = -1\nretries = -1\n", {4, 5},
                   bad_line("-1", "connections", "FILE") + bad_line("-1", "retries", "FILE")},
        value_case{"trailing_letter", "[download]\nconnections = 4x\nretries = 3\n", {4, 3},
                   bad_line("4x", "connections", "FILE")},
        value_case{"plus_sign", "[download]\nconnections = +4\nretries = 3\n", {4, 3},
                   bad_line("+4", "connections", "FILE")},
        value_case{"empty", "[download]\nconnections =\nretries = 3\n", {4, 3}, bad_line("", "connections", "FILE")},
        value_case{"huge", "[download]\nconnections = 2\nretries = 99999999999999999999999\n", {2, 5},
                   bad_line("99999999999999999999999", "retries", "FILE")},
        value_case{"just_above_the_retries", "[download]\nconnections = 2\nretries = 101\n", {2, 5},
                   bad_line("101", "retries", "FILE")},
        value_case{"fraction", "[download]\nconnections = 2.5\nretries = 1\n", {4, 1},
                   bad_line("2.5", "connections", "FILE")},
        value_case{"missing_key", "[download]\nretries = 1\n", {4, 1}, missing_line("connections", "FILE"),
                   "[download]\nretries = 1\nconnections = 4\n\n"},
        value_case{"empty_section", "[download]\n", {4, 5},
                   missing_line("connections", "FILE") + missing_line("retries", "FILE")},
        value_case{"rate_in_kib", "[download]\nconnections = 2\nretries = 3\nmax_rate = 500k\n", {2, 3, 500 * 1024}, "",
                   "[download]\nconnections = 2\nretries = 3\nmax_rate = 500k\n\n"},
        value_case{"rate_in_mib_first", "[download]\nmax_rate = 2M\nconnections = 2\nretries = 3\n",
                   {2, 3, 2 << 20}, "", "[download]\nmax_rate = 2M\nconnections = 2\nretries = 3\n\n"},
        value_case{"rate_with_a_fraction", "[download]\nconnections = 2\nretries = 3\nmax_rate = 1.5M\n",
                   {2, 3, 3 << 19}, "", "[download]\nconnections = 2\nretries = 3\nmax_rate = 1.5M\n\n"},
        value_case{"no_limit", "[download]\nconnections = 2\nretries = 3\nmax_rate = 0\n", {2, 3, 0}, "",
                   "[download]\nconnections = 2\nretries = 3\nmax_rate = 0\n\n"},
        value_case{"bad_rate", "[download]\nconnections = 2\nretries = 3\nmax_rate = fast\n", {2, 3, 0},
                   bad_rate_line("fast", "FILE"), "[download]\nconnections = 2\nretries = 3\nmax_rate = 0\n\n"},
        value_case{"bad_rate_and_count", "[download]\nconnections = 99\nretries = 3\nmax_rate = 1,5M\n", {4, 3, 0},
                   bad_line("99", "connections", "FILE") + bad_rate_line("1,5M", "FILE"),
                   "[download]\nconnections = 4\nretries = 3\nmax_rate = 0\n\n"}};
}

std::string row_name(const testing::TestParamInfo<value_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Files, DownloadValues, testing::ValuesIn(value_cases()), row_name);

// The window takes LC_NUMERIC from the user's locale: under a German one, with its "," before fractions, the file
// is read and written as it is in C.
class DownloadValuesInGerman : public DownloadValues {
protected:
    // Skipping here keeps the test body from running, so a machine where the German numbers cannot
    // be set up reports a skip, not a failure.
    void SetUp() override {
        if (!german_.problem().empty())
            GTEST_SKIP() << german_.problem();
    }

private:
    // A member, not a local of SetUp, so that it lives through the whole test body.
    german_numbers german_;
};

// A derived fixture is a suite of its own and inherits no tests, so the body is named again and
// the rows are instantiated again below.
TEST_P(DownloadValuesInGerman, AreReadAndWrittenAsInC) { check_row(); }

INSTANTIATE_TEST_SUITE_P(Files, DownloadValuesInGerman, testing::ValuesIn(value_cases()), row_name);

struct rate_case {
    const char* text;
    // Empty where the text must be refused. Zero cannot serve for that, as it is a valid rate.
    std::optional<uint64_t> rate;
};

void PrintTo(const rate_case& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class RateText : public testing::TestWithParam<rate_case> {};

// Each accepted rate is also written and read again. The number must survive, not the text: "0.5M"
// is 524288, which may come back as "512k".
TEST_P(RateText, IsReadAsWgetAndCurlReadIt) {
    EXPECT_EQ(parse_rate(GetParam().text), GetParam().rate);
    if (const auto rate = GetParam().rate) {
        EXPECT_EQ(parse_rate(rate_text(*rate)), *rate) << rate_text(*rate);
    }
}

// The upper limit is 4294967296, reached alike by 4096M, 4194304k and 4G; one byte more is
// refused. Fractions are cut to whole bytes: 0.1k is 102.4 and gives 102. A fraction needs a unit,
// so "0.1" is refused, and so are signs, blanks, exponents and a comma.
INSTANTIATE_TEST_SUITE_P(
    Texts, RateText,
    testing::Values(rate_case{"0", 0}, rate_case{"1000", 1000}, rate_case{"500k", 500 * 1024},
                    rate_case{"500K", 500 * 1024}, rate_case{"2M", 2 << 20}, rate_case{"2m", 2 << 20},
                    rate_case{"0k", 0}, rate_case{"4096M", uint64_t{4} << 30}, rate_case{"4194304k", uint64_t{4} << 30},
                    rate_case{"4294967297", std::nullopt}, rate_case{"4097M", std::nullopt},
                    // As wget reads --limit-rate: fractions and gigabytes.
                    rate_case{"0.5M", 512 * 1024}, rate_case{"1.5k", 1536}, rate_case{".5k", 512},
                    rate_case{"2.25m", 2359296}, rate_case{"1G", uint64_t{1} << 30}, rate_case{"4g", uint64_t{4} << 30},
                    rate_case{"0.1k", 102}, rate_case{"4.5G", std::nullopt}, rate_case{"0.1", std::nullopt},
                    rate_case{"1.", std::nullopt}, rate_case{"1.2.3k", std::nullopt}, rate_case{"1e3", std::nullopt},
                    rate_case{".", std::nullopt}, rate_case{"1,5M", std::nullopt},
                    rate_case{"99999999999999999999M", std::nullopt}, rate_case{"", std::nullopt},
                    rate_case{"k", std::nullopt}, rate_case{"1.5M", 3 << 19}, rate_case{"-1", std::nullopt},
                    rate_case{"+5k", std::nullopt}, rate_case{"5 k", std::nullopt}, rate_case{"5kb", std::nullopt},
                    rate_case{"5G", std::nullopt}, rate_case{"5kk", std::nullopt}, rate_case{"fast", std::nullopt}));

// A unit is used where the number is a whole multiple of it, and the larger one wins: 3 << 20 is
// 3M, not 3072k. 1536 would need a fraction, 1.5k, so it is written out in full.
TEST(RateText, IsWrittenShortest) {
    EXPECT_EQ(rate_text(0), "0");
    EXPECT_EQ(rate_text(1000), "1000");
    EXPECT_EQ(rate_text(1536), "1536");
    EXPECT_EQ(rate_text(500 * 1024), "500k");
    EXPECT_EQ(rate_text(3 << 20), "3M");
}

// ---- the rest of the file

TEST_F(SettingsHome, BrokenDownloadSectionLeavesEverythingElseAsItStood) {
    const std::string text = "# mine\n[window]\nwidth = 640\n\n" + general +
                             "[download]\nconnections = many\nnote = kept too\nretries = 3\n\n[later]\nx = 1\n";
    write_file(file(), text);
    configuration& config = start();
    download_settings got;
    EXPECT_EQ(checked(config, got), bad_line("many", "connections", file()));
    EXPECT_EQ(config.get("general", "save_videos_in"), "/srv/videos");
    EXPECT_EQ(config.get("general", "convertcmd"), "lame %i %o");
    ASSERT_EQ(notice_lines(config.write_config()), "");
    // The bad value is replaced in its place between its neighbours, and unknown keys and sections
    // keep their order. The comment line at the top does not come back, and the last section gains
    // a blank line.
    EXPECT_EQ(read_file(file()), "[window]\nwidth = 640\n\n" + general +
                                     "[download]\nconnections = 4\nnote = kept too\nretries = 3\n\n[later]\nx = 1\n\n");
}

TEST_F(SettingsHome, ResetOfGeneralKeepsTheDownloadSection) {
    // "maybe" is no valid answer for convert, which makes the start reset [general] and say so;
    // the valid [download] values differ from the defaults, so a reset that reached them would
    // show.
    write_file(file(), "[general]\nconvert = maybe\n\n[download]\nconnections = 2\nretries = 0\n");
    start_saying("Setting settings to default...\n");
    download_settings got;
    EXPECT_EQ(checked(*config_, got), "");
    EXPECT_EQ(got.connections, 2);
    EXPECT_EQ(got.retries, 0);
    EXPECT_NE(read_file(file()).find("[download]\nconnections = 2\nretries = 0\n"), std::string::npos);
}

TEST_F(SettingsHome, SetValuesAreWrittenAndReadBack) {
    // The file starts without a [download] section, so the first write has to add it after
    // [general].
    write_file(file(), general);
    configuration& config = start();
    config.set_download_settings({12, 40});
    ASSERT_EQ(notice_lines(config.write_config()), "");
    EXPECT_EQ(read_file(file()), general + "[download]\nconnections = 12\nretries = 40\n\n");
    config.set_download_settings({12, 40, 768 * 1024});
    ASSERT_EQ(notice_lines(config.write_config()), "");
    EXPECT_EQ(read_file(file()), general + "[download]\nconnections = 12\nretries = 40\nmax_rate = 768k\n\n");
    // Once the file has a limit, taking it away is written too.
    config.set_download_settings({12, 40, 0});
    ASSERT_EQ(notice_lines(config.write_config()), "");
    EXPECT_EQ(read_file(file()), general + "[download]\nconnections = 12\nretries = 40\nmax_rate = 0\n\n");
    config.set_download_settings({12, 40});

    configuration& again = start();
    download_settings got;
    EXPECT_EQ(checked(again, got), "");
    EXPECT_EQ(got.connections, 12);
    EXPECT_EQ(got.retries, 40);
}

// ---- for the command-line program

TEST_F(SettingsHome, WithoutAFileTheDefaultsAndNoFileMade) {
    // Neither number is a default, so a read that left the settings untouched would be noticed.
    download_settings got{1, 1};
    EXPECT_EQ(read_for_terminal(file(), got), "");
    EXPECT_EQ(got.connections, 4);
    EXPECT_EQ(got.retries, 5);
    EXPECT_FALSE(file_exists(file()));
    const terminal_settings all = read_settings_if_present(file());
    EXPECT_EQ(all.convertcmd, "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o");
    EXPECT_EQ(all.convert_filename_extension, ".mp3");
}

TEST_F(SettingsHome, AFileIsReadAndCheckedButNotChanged) {
    const std::string text = general + "[download]\nconnections = 3\nretries = lots\n";
    write_file(file(), text);
    download_settings got;
    // The default replaces the bad value in the result alone; the file is compared below and must
    // still say "lots".
    EXPECT_EQ(read_for_terminal(file(), got), bad_line("lots", "retries", file()));
    EXPECT_EQ(got.connections, 3);
    EXPECT_EQ(got.retries, 5);
    EXPECT_EQ(read_file(file()), text);
    const terminal_settings all = read_settings_if_present(file());
    EXPECT_EQ(all.convertcmd, "lame %i %o");
    EXPECT_EQ(all.convert_filename_extension, ".ogg");
}

TEST_F(SettingsHome, TheCommandLineProgramReadsTheRateLimit) {
    write_file(file(), general + "[download]\nconnections = 3\nretries = 2\nmax_rate = 300k\n");
    EXPECT_EQ(read_settings_if_present(file()).download.max_rate, 300u * 1024);
}

TEST_F(SettingsHome, AFileThatCannotBeReadGivesTheDefaultsWithOneLine) {
    // A folder in place of the file fails to be read even for root, whom permission bits would not
    // stop.
    const std::string folder = home_.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    download_settings got{1, 1};
    const std::string out = read_for_terminal(folder, got);
    // Compared up to the colon only, as the reason after it is left open; the count below makes
    // sure that it stays on one line.
    EXPECT_EQ(out.rfind("Could not read the settings file " + folder + ": ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(got.connections, 4);
    EXPECT_EQ(got.retries, 5);
}

TEST_F(SettingsHome, AFifoIsRefusedWithoutWaitingForAWriter) {
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::string out;
    download_settings got{1, 1};
    // Read on a thread of its own, so that a read which blocks fails the test after five seconds
    // and does not hang the whole run. `done` is set last, and `out` and `got` are looked at after
    // the join, so they need no lock.
    std::thread reader([&] {
        out = read_for_terminal(file(), got);
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); }, 5s);
    if (!returned)
        close(open(file().c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked reader go
    // Must come before the assertion, which returns from the test on failure: destroying a thread
    // that is still joinable ends the program.
    reader.join();
    ASSERT_TRUE(returned) << "reading a FIFO waited for a writer";
    EXPECT_EQ(out, "Could not read the settings file " + file() + ": not a regular file. Using the defaults.\n");
    EXPECT_EQ(got.connections, 4);
    EXPECT_EQ(got.retries, 5);
}

// The lines are looked up by the very texts of the catalogs.
TEST_F(SettingsHome, LinesInGerman) {
    const std::string text = general + "[download]\nretries = viele\n";
    write_file(file(), text);
    // With a null buffer getcwd allocates the text itself, so it is freed below once the working
    // folder is restored.
    char* before = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(KLIPSA_BIN_DIR), 0);
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    setup_translation();
    download_settings got;
    const std::string out = read_for_terminal(file(), got);
    // The locale and folder are put back before the text is compared, so a wrong line does not
    // leave later tests in German.
    std::setlocale(LC_ALL, "C");
    unsetenv("LANGUAGE");
    ASSERT_EQ(chdir(before), 0);
    free(before);
    // The umlauts are spelled as UTF-8 bytes. Two lines are due, in the order connections, then
    // retries: the first key is missing, the second has a bad value.
    EXPECT_EQ(out, "Kein Wert f\xc3\xbcr connections im Abschnitt [download] von " + file() +
                       "; verwende 4\n"
                       "Ung\xc3\xbcltiger Wert \"viele\" f\xc3\xbcr retries im Abschnitt [download] von " + file() +
                       " (erwartet wird eine ganze Zahl von 0 bis 100); verwende 5\n");
}

}  // namespace
