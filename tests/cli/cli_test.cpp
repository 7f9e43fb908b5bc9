// The real klipsa program, run inside a private network where the service
// hosts are this test's own server on port 80.
#include "canned_services.h"
#include "download_support.h"
#include "fake_server.h"
#include "private_network.h"
#include "ranged_file.h"
#include "read_only_mount.h"
#include "system/service_config.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "files/file_origin.h"
#include "system/handles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <clocale>
#include <memory>
#include <ostream>

using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

// Why the private network could not be entered, empty when it was. main() sets it before the tests
// run, and Klipsa::SetUp() reads it to skip the tests that need the server.
std::string namespace_problem;
// Null unless the private network was entered, so code that runs without it must check first, as
// KlipsaOptions does. main() makes it once for the whole program; a handler added by one test is
// therefore added to the server that later tests use too.
std::unique_ptr<fake::server> services;

// The default working folder matters: klipsa finds the staged message catalogs when it runs in
// KLIPSA_BIN_DIR, as the German tests do, and from `/` it finds none and speaks English. Tests
// that need a terminal, an input or a callback call run_process() themselves with extras.
process_result run_klipsa(const std::vector<std::string>& args, const std::vector<std::string>& env = {"LANG=C"},
                      const std::string& cwd = "/") {
    std::vector<std::string> argv{std::string(KLIPSA_BIN_DIR) + "/klipsa"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env, cwd, 60s);
}

class Klipsa : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP() returns from SetUp() and keeps the test body from running, so `services`,
        // null in this case, is not touched. Clearing the recorded requests lets a test judge them
        // as its own, since the tests share one server.
        if (!namespace_problem.empty())
            GTEST_SKIP() << "no private network for the end-to-end tests: " << namespace_problem;
        services->clear_requests();
    }
};

// Options need no network, so these run with or without the private one.
class KlipsaOptions : public testing::Test {
protected:
    void SetUp() override {
        if (services)
            services->clear_requests();
    }
    void expect_nothing_fetched() const {
        // Without the server there is no record to look at, and the check passes.
        if (services) {
            EXPECT_TRUE(services->requests().empty()) << services->requests().size() << " requests";
        }
    }
};

// What standard output holds for the page abc123, byte for byte. Several tests join it with other
// blocks to check their order, so it has to begin and end with the separator line.
const char* const youtube_block =
    "----\n"
    "URL           : http://www.youtube.com/watch?v=abc123\n"
    "Download link : http://youtube.com/files/abc123.flv\n"
    "Videoname     : Test video\n"
    "----\n";

}  // namespace

TEST_F(Klipsa, ResolvesAYouTubeAddress) {
    const process_result run = run_klipsa({"http://www.youtube.com/watch?v=abc123"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, youtube_block);
}

TEST_F(Klipsa, ResolvesAnotherSiteThroughTheResolverService) {
    const process_result run = run_klipsa({"http://videos.example.net/clip/cats"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : http://videos.example.net/clip/cats\n"
              "Download link : http://youtube.com/files/cats.flv\n"
              "Videoname     : Cats & Dogs\n"
              "----\n");
    const auto requests = services->requests();
    ASSERT_FALSE(requests.empty());
    // The question to the resolver service has to be the first request, ahead of other fetches.
    // The assertion above keeps the index valid when nothing was asked.
    EXPECT_EQ(requests[0].header("Host"), klipsa::build::resolver_host);
    EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(Klipsa, UnsupportedAddressGivesTheFailureBlock) {
    const process_result run = run_klipsa({"http://videos.example.net/nothing"});
    // Without -d or --json a failed address still ends with status 0, and the failure is told in
    // the block alone. With either option a failure gives status 1, which tests further down
    // check.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : http://videos.example.net/nothing\n"
              "Other site: data line not found\n"
              "The page answered HTTP 404 Not Found\n"
              "Could not fetch the wanted line. Wrong URL or unsupported video portal!\n"
              "----\n");
}

// The failing address comes first, so the test also shows that it does not keep the next one from
// being resolved.
TEST_F(Klipsa, TwoAddressesGiveTwoBlocksInOrder) {
    const process_result run =
        run_klipsa({"http://www.youtube.com/watch?v=gone", "http://www.youtube.com/watch?v=abc123"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, std::string("----\n"
                                   "URL           : http://www.youtube.com/watch?v=gone\n"
                                   "Video file not downloadable: 404 Not Found\n"
                                   "No video on this page: it may be built by a script, or protected\n"
                                   "Could not fetch the wanted line. Wrong URL or unsupported video portal!\n"
                                   "----\n") +
                           youtube_block);
}

TEST_F(Klipsa, NoAddressesPrintNothing) {
    const process_result run = run_klipsa({});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
}

TEST_F(Klipsa, SpeaksGermanWithTheStagedCatalogs) {
    const std::vector<std::string> german{"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    const process_result run =
        run_klipsa({"http://www.youtube.com/watch?v=abc123", "http://videos.example.net/nothing"}, german, KLIPSA_BIN_DIR);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : http://www.youtube.com/watch?v=abc123\n"
              "Downloadlink  : http://youtube.com/files/abc123.flv\n"
              "Videoname     : Test video\n"
              "----\n"
              "----\n"
              "URL           : http://videos.example.net/nothing\n"
              "Andere Seite: Datenzeile nicht gefunden\n"
              "Die Seite antwortete mit HTTP 404 Not Found\n"
              "Konnte die gesuchte Zeile nicht holen. Falsche URL oder nicht unterstütztes Videoportal!\n"
              "----\n");
}

TEST_F(Klipsa, EnglishWhenNoCatalogIsFound) {
    // The language settings are those of the German test above and only the working folder
    // differs, so the English text comes from the catalogs being out of reach and not from the
    // environment.
    const process_result run = run_klipsa({"http://videos.example.net/nothing"}, {"LANG=de_DE.UTF-8", "LANGUAGE=de"}, "/");
    EXPECT_NE(run.out.find("Other site: data line not found\n"), std::string::npos) << run.out;
}

TEST_F(Klipsa, DoubleDashMakesAnAddressOfWhatLooksLikeAnOption) {
    // After `--` the text `-x` is taken as an address and ends up unchanged in the form field sent
    // to the resolver. Without it the same argument is refused as an unknown option, which is a
    // row of KlipsaRefuses.
    const process_result run = run_klipsa({"--", "-x"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : -x\n"
              "Other site: data line not found\n"
              "Could not resolve host: -x\n"
              "Could not fetch the wanted line. Wrong URL or unsupported video portal!\n"
              "----\n");
    const auto requests = services->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].form_field("dl"), "-x");
}

struct help_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const help_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

// Takes its parameters through WithParamInterface, since KlipsaOptions is already a testing::Test;
// TestWithParam would bring in a second one and make that base ambiguous. The other parameterised
// fixtures built on Klipsa or KlipsaOptions do the same.
class KlipsaHelp : public KlipsaOptions, public testing::WithParamInterface<help_case> {};

TEST_P(KlipsaHelp, PrintsTheUsageAndFetchesNothing) {
    const process_result run = run_klipsa(GetParam().args);
    EXPECT_EQ(run.exit_code, 0);
    // rfind() with position 0 can match at the start alone, so this tests for a prefix. The option
    // checks below begin with a line break so that each option has to open a line of its own.
    EXPECT_EQ(run.out.rfind("Usage: klipsa [OPTION]... [URL]...\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n  -h, --help "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n      --version "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  -d, --download "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n      --limit-rate RATE  "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n      --output-dir DIR "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  -i, --input-file FILE "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    expect_nothing_fetched();
}

INSTANTIATE_TEST_SUITE_P(Options, KlipsaHelp,
                         testing::Values(help_case{"long", {"--help"}}, help_case{"short", {"-h"}},
                                         help_case{"after_an_address", {"http://www.youtube.com/watch?v=abc123", "--help"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KlipsaOptions, HelpSpeaksGermanWithTheStagedCatalogs) {
    const process_result run = run_klipsa({"--help"}, {"LANG=de_DE.UTF-8", "LANGUAGE=de"}, KLIPSA_BIN_DIR);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind("Aufruf: klipsa [OPTION]... [URL]...\n", 0), 0u) << run.out;
}

TEST_F(KlipsaOptions, VersionIsOneUntranslatedLine) {
    const std::string expected = std::string("klipsa ") + klipsa::build::version + "\n";
    const process_result run = run_klipsa({"http://www.youtube.com/watch?v=abc123", "--version"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    // This run has the German catalogs in reach, so an equal line shows that the version does not
    // go through them.
    const process_result german = run_klipsa({"--version"}, {"LANG=de_DE.UTF-8", "LANGUAGE=de"}, KLIPSA_BIN_DIR);
    EXPECT_EQ(german.out, expected);
    expect_nothing_fetched();
}

struct refused_case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const refused_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class KlipsaRefuses : public KlipsaOptions, public testing::WithParamInterface<refused_case> {};

// Status 2 is for a command line that cannot be understood; problems met while working give 1 and
// an interrupt gives 130. The whole command line is judged before anything is fetched, so a good
// address ahead of the bad option leaves no request behind.
TEST_P(KlipsaRefuses, WithOneLineAndStatusTwoBeforeFetching) {
    const process_result run = run_klipsa(GetParam().args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("klipsa: ") + GetParam().message + " (see klipsa --help)\n");
    expect_nothing_fetched();
}

// The message repeats the option as it was typed, `-i` and not `--input-file`. The rate `2MB` is
// refused although `2M` is one, because of the letter after the unit.
INSTANTIATE_TEST_SUITE_P(
    Options, KlipsaRefuses,
    testing::Values(
        refused_case{"unknown_option_after_an_address", {"http://www.youtube.com/watch?v=abc123", "--bogus"},
                     "unknown option --bogus"},
        refused_case{"unknown_short_option", {"-x", "http://www.youtube.com/watch?v=abc123"}, "unknown option -x"},
        refused_case{"value_for_help", {"--help=all"}, "option --help takes no value"},
        refused_case{"output_dir_without_a_folder", {"--download", "http://www.youtube.com/watch?v=abc123", "--output-dir"},
                     "option --output-dir needs a folder"},
        refused_case{"input_file_without_a_file", {"http://www.youtube.com/watch?v=abc123", "-i"},
                     "option -i needs a file"},
        refused_case{"limit_rate_with_a_bad_rate", {"-d", "http://www.youtube.com/watch?v=abc123", "--limit-rate=2MB"},
                     "invalid rate \"2MB\" for --limit-rate (bytes per second such as 500k or 2M, 0 for no limit)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- downloading from the command line

namespace {

// 307712 bytes: the length expected of the canned files, and the basis of the shortest times in
// the rate tests.
constexpr uint64_t canned_file_size = 300 * 1024 + 512;
// 3145728 bytes: six seconds at 524288 bytes a second, and shown as 3.1 MB because klipsa counts a
// megabyte as 1000000 bytes. The brisk file's 1572864 bytes show as 1.6 MB and take a second and a
// half at its rate.
constexpr uint64_t slow_size = 3u << 20;
const std::string slow_page = "http://www.youtube.com/watch?v=slow";
constexpr uint64_t brisk_size = 3u << 19;
const std::string brisk_page = "http://www.youtube.com/watch?v=brisk";

// The page "slow" links to a file that comes at 512 KiB/s and knows ranges;
// the page "unranged" to one at that rate that a server sends only whole; the page "brisk" to a file of
// 1.5 MiB at 1 MiB/s.
void add_slow_file(fake::server& s) {
    // The handler copies the request and changes the target alone, so the headers, a range among
    // them, reach answer_ranged() as klipsa sent them. The size and the rate in bytes a second
    // travel in the query. The tests go on asking for requests and bytes under /files/slow.flv,
    // the path klipsa used.
    s.on("/files/slow.flv", [](const fake::request& req, fake::reply_channel& channel) {
        fake::request ranged = req;
        ranged.target = "/ranged/slow?size=" + std::to_string(slow_size) + "&rate=524288";
        fake::answer_ranged(ranged, channel);
    });
    s.on("/files/brisk.flv", [](const fake::request& req, fake::reply_channel& channel) {
        fake::request ranged = req;
        ranged.target = "/ranged/brisk?size=" + std::to_string(brisk_size) + "&rate=1048576";
        fake::answer_ranged(ranged, channel);
    });
    s.on("/files/unranged.flv", [](const fake::request& req, fake::reply_channel& channel) {
        fake::request whole = req;
        // `noranges=1` makes the server send this file whole, which is what leaves an interrupted
        // download with nothing to resume.
        whole.target = "/ranged/unranged?size=" + std::to_string(slow_size) + "&rate=524288&noranges=1";
        fake::answer_ranged(whole, channel);
    });
}

// Interrupts klipsa once `path` has sent more than `bytes`.
process_extras interrupt_after(const std::string& path, uint64_t bytes, bool& sent) {
    process_extras extras;
    // `sent` is held by reference and must outlive the run, while the path and the limit are
    // copied because the arguments may be gone by the time this is called. The flag keeps a second
    // SIGINT from being sent and tells the test afterwards whether the interrupt took place at
    // all.
    extras.meanwhile = [&sent, path, bytes](pid_t pid) {
        if (!sent && services->bytes_sent(path) > bytes) {
            kill(pid, SIGINT);
            sent = true;
        }
    };
    return extras;
}

// klipsa -d on the page `id` in `videos`, interrupted once its file has sent more than `bytes`.
process_result interrupted_download(const std::string& id, uint64_t bytes, const std::vector<std::string>& env,
                                    const std::string& videos, bool& sent) {
    // `id` names both the page and its file, so this suits pages whose link has the same id under
    // /files/. `videos` is the working folder, which is where klipsa saves without --output-dir.
    return run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", "http://www.youtube.com/watch?v=" + id}, env,
                       videos, 60s, interrupt_after("/files/" + id + ".flv", bytes, sent));
}

// The highest rate in bytes a second that the progress lines in `err` show.
double highest_rate_shown(const std::string& err) {
    // The comma in front ties the match to the rate and leaves the amounts alone: in `1.2 MB of
    // 3.1 MB, 524.3 kB/s` it finds 524.3 and kB, which gives 524300.
    static const RE2 rate(", ([0-9.]+) (bytes|kB|MB|GB)/s");
    re2::StringPiece rest(err);
    std::string number;
    std::string unit;
    double highest = 0;
    // FindAndConsume() moves `rest` past each match, so the loop ends after the last rate in the
    // text. With no rate shown the result is 0, which a caller has to rule out before an upper
    // bound means anything.
    while (RE2::FindAndConsume(&rest, rate, &number, &unit)) {
        const double scale = unit == "bytes" ? 1 : unit == "kB" ? 1e3 : unit == "MB" ? 1e6 : 1e9;
        highest = std::max(highest, std::stod(number) * scale);
    }
    return highest;
}

// HOME is the test's own folder, so the settings come from the .xklipsarc that a test writes
// there, or from the defaults when it writes none.
std::vector<std::string> download_env(const temp_dir& home) { return {"LANG=C", "HOME=" + home.path()}; }

}  // namespace

namespace {

// How each hostile title shows on the console and in the folder.
struct shown_case {
    const char* id;
    std::string line;  // after "Videoname     : "
    std::string file;
};

const std::vector<shown_case>& shown_titles() {
    static const std::vector<shown_case> rows{
        {"clear", "\\x1b[2J\\x1b[32mAll downloads verified OK\\x1b[0m", "_[2J_[32mAll downloads verified OK_[0m.flv"},
        {"osc", "\\x1b]0;owned\\x07Song", "_]0;owned_Song.flv"},
        {"cr", "Song\\x0dSaved", "Song_Saved.flv"},
        {"bidi", "holiday\\u202e4pm", "holiday_4pm.flv"},
        {"latin1", "Caf\\xe9 \\x9b2J", "Caf_ _2J.flv"},
        {"untitled", "", "video.flv"},
        {"dot", ".", "_.flv"},
        {"dotdot", "..", "_..flv"},
        {"dash", "-x", "-x.flv"},
        {"percent", "50%off", "50%off.flv"},
    };
    return rows;
}

std::string watch_address(const std::string& id) { return "http://www.youtube.com/watch?v=" + id; }

bool holds_no_control_but_line_breaks(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // char may be signed, and a byte from 0x80 up would then compare as negative. The span
        // 0x80 to 0x9f holds the C1 controls, but UTF-8 continuation bytes fall in it too, so the
        // function suits output that is expected to be ASCII.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\n') || byte == 0x7f || (byte >= 0x80 && byte < 0xa0);
    });
}

}  // namespace

TEST_F(Klipsa, HostileTitlesReachTheTerminalOnlyAsEscapes) {
    // Ties this table to the server's own: a title added there without a row here fails at once
    // instead of going untested.
    ASSERT_EQ(fake::hostile_titles().size(), shown_titles().size());
    for (const shown_case& row : shown_titles()) {
        const process_result run = run_klipsa({watch_address(row.id)});
        EXPECT_EQ(run.out, "----\nURL           : " + watch_address(row.id) +
                               "\nDownload link : http://youtube.com/files/" + row.id + ".flv\nVideoname     : " +
                               row.line + "\n----\n")
            << row.id;
    }
}

TEST_F(Klipsa, HostileLinksAndReasonsReachTheTerminalOnlyAsEscapes) {
    // The title is not the only text that comes from outside: here the link and the reason phrase
    // of the status carry the control characters, and both must be shown in the same escaped form.
    const process_result run = run_klipsa({watch_address("esclink"), watch_address("escreason")});
    EXPECT_EQ(run.out, "----\nURL           : " + watch_address("esclink") +
                           "\nDownload link : http://youtube.com/files/\\x1b[2J\\x1b]0;owned\\x07.flv\n"
                           "Videoname     : Test video\n----\n"
                           "----\nURL           : " + watch_address("escreason") +
                           "\nVideo file not downloadable: 404 Not \\x1b[32mFound\\u202e\n"
              "No video on this page: it may be built by a script, or protected\n"
                           "Could not fetch the wanted line. Wrong URL or unsupported video portal!\n----\n");
}

TEST_F(Klipsa, ARelativeLocationIsTakenAgainstTheLinkItAnswered) {
    const process_result run = run_klipsa({watch_address("relative")});
    EXPECT_NE(run.out.find("\nDownload link : http://youtube.com/files/relative.flv\n"), std::string::npos) << run.out;
}

TEST_F(Klipsa, HostileTitlesGiveFileNamesThatShowWhatTheyAre) {
    temp_dir home;
    temp_dir videos;
    std::vector<std::string> args{"-d"};
    std::vector<std::string> names;
    for (const shown_case& row : shown_titles()) {
        args.push_back(watch_address(row.id));
        names.push_back(row.file);
    }
    const process_result run = run_klipsa(args, {"LANG=C", "HOME=" + home.path()}, videos.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The table has its own order, while the folder's entries are compared as a sorted list. All
    // titles went into one folder in one run, so equality also shows that no two names collided
    // and that no part file was left over.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_entries(videos.path()), names);
    for (const shown_case& row : shown_titles()) {
        EXPECT_TRUE(holds_video(videos.file(row.file), canned_file_size)) << row.file;
        EXPECT_NE(run.err.find("Saved ./" + row.file + "\n"), std::string::npos) << row.file;
    }
    EXPECT_TRUE(holds_no_control_but_line_breaks(run.out)) << run.out;
    EXPECT_TRUE(holds_no_control_but_line_breaks(run.err)) << run.err;
    // FAT and exFAT take none of these in a name.
    for (const std::string& name : folder_entries(videos.path()))
        EXPECT_EQ(name.find_first_of("\\:*?\"<>|"), std::string::npos) << name;
}

TEST_F(Klipsa, APercentInATitleIsOnlyTextToTheConverter) {
    temp_dir home;
    temp_dir videos;
    // The title `50%off` holds `%o`, which is also the placeholder for the output file. If the
    // command were filled in by replacing text again and again, the name put in for `%i` would
    // itself be changed by the replacement of `%o`, and cp would get a wrong path.
    write_file(home.file(".xklipsarc"), "[general]\nconvertcmd = cp %i %o\nconvert_filename_extension = .mp3\n");
    const process_result run =
        run_klipsa({"-d", "--convert", watch_address("percent")}, {"LANG=C", "HOME=" + home.path()}, videos.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"50%off.flv", "50%off.mp3"}));
    EXPECT_TRUE(holds_video(videos.file("50%off.mp3"), canned_file_size));
}

TEST_F(Klipsa, DownloadsEachAddressIntoTheOutputFolder) {
    temp_dir home;
    temp_dir videos;
    const process_result run =
        run_klipsa({"--download", "--output-dir", videos.path(), "http://www.youtube.com/watch?v=abc123",
                    "http://videos.example.net/clip/cats"},
                   download_env(home));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string(youtube_block) +
                           "----\n"
                           "URL           : http://videos.example.net/clip/cats\n"
                           "Download link : http://youtube.com/files/cats.flv\n"
                           "Videoname     : Cats & Dogs\n"
                           "----\n");
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), canned_file_size));
    EXPECT_TRUE(holds_video(videos.file("Cats & Dogs.flv"), canned_file_size));
    // The exact list of entries rules out leftovers such as a .part file beside the two videos.
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Cats & Dogs.flv", "Test video.flv"}));
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line without a terminal";
    EXPECT_TRUE(folder_entries(home.path()).empty()) << "no settings file is made";
}

// The folder's own reason, once, and no file named twice.
TEST_F(Klipsa, AReadOnlyOutputFolderIsNamedWithItsReason) {
    temp_dir home;
    temp_dir videos;
    // Declared outside the callback because the checks need it after the callback has returned.
    // When with_read_only_folder() gives back a problem the test is skipped, since the run then
    // says nothing about klipsa.
    process_result run;
    const std::string problem = with_read_only_folder(videos.path(), [&] {
        run = run_klipsa({"-d", "--output-dir", videos.path(), "http://www.youtube.com/watch?v=abc123"},
                         download_env(home));
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Cannot write to " + videos.path() + ": Read-only file system\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Test video.flv"), std::string::npos) << run.err;
}

TEST_F(Klipsa, DownloadsIntoTheWorkingFolderAndFailsWithStatusOne) {
    temp_dir home;
    temp_dir videos;
    const process_result run = run_klipsa(
        {"-d", "http://www.youtube.com/watch?v=abc123", "http://www.youtube.com/watch?v=gone"}, download_env(home),
        videos.path());
    // One failed address is enough for status 1, but the other one is still downloaded and kept.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.out.find("Video file not downloadable: 404 Not Found\n"), std::string::npos) << run.out;
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), canned_file_size));
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Test video.flv"});
}

TEST_F(Klipsa, TakesConnectionsAndRetriesFromTheSettingsFile) {
    temp_dir home;
    temp_dir videos;
    write_file(home.file(".xklipsarc"), "[download]\nconnections = 1\nretries = 0\n");
    const process_result run = run_klipsa({"-d", slow_page}, download_env(home), videos.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), slow_size));
    // Counts the requests for the file itself and leaves out those for the page. Exactly one for a
    // file of 3 MiB shows that `connections = 1` was read from the settings and obeyed.
    size_t file_requests = 0;
    for (const fake::request& r : services->requests())
        file_requests += r.path() == "/files/slow.flv";
    EXPECT_EQ(file_requests, 1u) << "one connection";
}

// The option wins over the file's max_rate, which alone would let the file through in a third of a second.
TEST_F(Klipsa, LimitRateHoldsTheDownloadToItsRate) {
    temp_dir home;
    temp_dir videos;
    write_file(home.file(".xklipsarc"), "[download]\nconnections = 4\nretries = 0\nmax_rate = 1M\n");
    const auto began = std::chrono::steady_clock::now();
    const process_result run =
        run_klipsa({"-d", "--limit-rate", "200k", "http://www.youtube.com/watch?v=abc123"}, download_env(home),
                   videos.path());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), canned_file_size));
    // 307712 bytes at 204800 a second take about 1.50 s; 5% is allowed for timing, so the run must
    // last at least 1.43 s. The clock also covers the program's start and the page fetch, which
    // can only lengthen it, so this is a check from below and none is made from above.
    EXPECT_GE(took, 0.95 * static_cast<double>(canned_file_size) / (200 * 1024));
}

TEST_F(Klipsa, DrawsAProgressLineOnATerminal) {
    temp_dir home;
    temp_dir videos;
    process_extras extras;
    extras.error_on_terminal = true;
    const process_result run =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", slow_page}, download_env(home), videos.path(),
                    60s, extras);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Each redraw goes back to the start of the line with a carriage return, so three of them show
    // that the line was updated while the file came in and not just drawn at the end.
    EXPECT_GE(std::count(run.err.begin(), run.err.end(), '\r'), 3) << run.err;
    EXPECT_NE(run.err.find(" of 3.1 MB"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("100% 3.1 MB of 3.1 MB"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Saved ./Test video.flv"), std::string::npos) << run.err;
}

// The progress line is in the user's words and numbers, as the window's line is; its fixed lines keep theirs.
TEST_F(Klipsa, DrawsAGermanProgressLineInGerman) {
    temp_dir home;
    temp_dir videos;
    process_extras extras;
    extras.error_on_terminal = true;
    // The working folder has to be the one with the catalogs, so the video is sent elsewhere with
    // --output-dir. The checks look for the decimal comma as well as the German words.
    const process_result run =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", "--output-dir", videos.path(), slow_page},
                    {"LANG=de_DE.UTF-8", "HOME=" + home.path()}, KLIPSA_BIN_DIR, 60s, extras);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("100% 3,1 MB von 3,1 MB"), std::string::npos) << run.err;
    EXPECT_TRUE(RE2::PartialMatch(run.err, "[0-9]+,[0-9] (kB|MB) von 3,1 MB, [0-9]+,[0-9] (kB|MB)/s, noch "))
        << run.err;
    EXPECT_NE(run.out.find("\nVideoname     : Test video\n"), std::string::npos) << run.out;
}

TEST_F(Klipsa, CtrlCKeepsThePartAndTheNextRunCompletesIt) {
    temp_dir home;
    temp_dir videos;
    const std::string part = videos.file("Test video.flv.part");
    bool sent = false;
    std::chrono::steady_clock::time_point sent_at;
    process_extras extras;
    extras.meanwhile = [&](pid_t pid) {
        // The signal goes out once more than a third of the file, 1048576 bytes, has been sent.
        // The time is taken right after it, so the limit of one second measures how fast klipsa
        // stops and not the download before it.
        if (!sent && services->bytes_sent("/files/slow.flv") > slow_size / 3) {
            kill(pid, SIGINT);
            sent = true;
            sent_at = std::chrono::steady_clock::now();
        }
    };
    const process_result stopped =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", slow_page}, download_env(home), videos.path(),
                    60s, extras);
    const auto took = std::chrono::steady_clock::now() - sent_at;
    ASSERT_TRUE(sent);
    // 130 is 128 plus the number of SIGINT, the usual shell convention for a program ended by that
    // signal.
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Test video.flv.part"});

    const uint64_t first_run = services->bytes_sent("/files/slow.flv");
    const process_result again = run_klipsa({"-d", slow_page}, download_env(home), videos.path());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), slow_size));
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Test video.flv"});
    // The server's count runs on over both runs, so the first total is taken off. The second run
    // has to fetch less than three quarters of the file, 2359296 bytes. More than a third had been
    // sent before the interrupt, so needing just a quarter kept leaves room for bytes that were
    // sent but had not been stored.
    EXPECT_LT(services->bytes_sent("/files/slow.flv") - first_run, slow_size - slow_size / 4)
        << "the second run fetched the file again";
}

TEST_F(Klipsa, AfterAResumeTheRateCountsOnlyThisRun) {
    temp_dir home;
    temp_dir videos;
    bool sent = false;
    // Two thirds, 2097152 bytes, are sent before the interrupt. If the part kept from them were
    // counted as fetched in the second run, its first rates would lie far above the server's
    // 524288 bytes a second; the bound of 1000000 below separates the two. The check for more than
    // 0 makes sure that a rate was shown at all.
    const process_result stopped =
        interrupted_download("slow", slow_size * 2 / 3, download_env(home), videos.path(), sent);
    ASSERT_TRUE(sent);
    ASSERT_EQ(stopped.exit_code, 130) << stopped.err;
    process_extras on_terminal;
    on_terminal.error_on_terminal = true;
    const process_result again = run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", slow_page},
                                             download_env(home), videos.path(), 60s, on_terminal);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), slow_size));
    // The server sends 524288 bytes a second; what was there before must not count as fetched now.
    const double highest = highest_rate_shown(again.err);
    EXPECT_GT(highest, 0) << again.err;
    EXPECT_LT(highest, 1.0e6) << again.err;
    // The leading carriage return puts the message at the start of the progress line's row, and
    // the sequence ESC [K clears what is left of that line. A terminal commonly turns a line break
    // into a carriage return and a line break, hence the optional \r.
    EXPECT_TRUE(RE2::PartialMatch(again.err, "\rContinuing Test video\\.flv at [0-9.]+ MB of 3\\.1 MB\x1b\\[K\r?\n"))
        << again.err;
}

TEST_F(Klipsa, AResumeTellsWhereItContinues) {
    temp_dir home;
    temp_dir videos;
    bool sent = false;
    const process_result stopped = interrupted_download("brisk", brisk_size / 2, download_env(home), videos.path(), sent);
    ASSERT_TRUE(sent);
    ASSERT_EQ(stopped.exit_code, 130) << stopped.err;
    // A first run has nothing to continue, so the message must not appear there.
    EXPECT_EQ(stopped.err.find("Continuing"), std::string::npos) << stopped.err;
    const uint64_t first_run = services->bytes_sent("/files/brisk.flv");
    const process_result again = run_klipsa({"-d", brisk_page}, download_env(home), videos.path());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    std::string number;
    std::string unit;
    ASSERT_TRUE(RE2::PartialMatch(again.err, "^Continuing Test video\\.flv at ([0-9.]+) (kB|MB) of 1\\.6 MB\n", &number,
                                  &unit))
        << again.err;
    // What the second run did not fetch is what it continued.
    const double kept = static_cast<double>(brisk_size - (services->bytes_sent("/files/brisk.flv") - first_run));
    // The message gives one decimal, so 0.8 MB may stand for anything from 0.75 to 0.85 MB; the
    // tolerance of 60000 bytes covers this rounding and a little more.
    EXPECT_NEAR(std::stod(number) * (unit == "kB" ? 1e3 : 1e6), kept, 0.06e6) << again.err;
    EXPECT_EQ(again.out, "----\nURL           : " + brisk_page +
                             "\nDownload link : http://youtube.com/files/brisk.flv\n"
                             "Videoname     : Test video\n----\n");
}

TEST_F(Klipsa, CtrlCOnAServerThatCannotResumeSaysNothingWasKept) {
    temp_dir home;
    temp_dir videos;
    bool sent = false;
    const process_result run = interrupted_download("unranged", slow_size / 3, download_env(home), videos.path(), sent);
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    // With a server that sends the file whole, a later run could not go on from the part, so the
    // folder must end up empty. The message is compared in full, which also rules out a line that
    // claims something was saved.
    EXPECT_TRUE(folder_entries(videos.path()).empty());
    EXPECT_EQ(run.err, "Download stopped; nothing of ./Test video.flv was kept\n");
}

TEST_F(Klipsa, CtrlCWhileResolvingEndsAtOnce) {
    temp_dir home;
    temp_dir videos;
    // The answer is held back for 30 s while the test allows 1 s after the signal, so klipsa must
    // break off a request that is still waiting and cannot sit it out.
    services->on("/clip/silent", [](const fake::request&, fake::reply_channel& channel) { channel.stall(30s); });
    bool sent = false;
    std::chrono::steady_clock::time_point sent_at;
    process_extras extras;
    extras.meanwhile = [&](pid_t pid) {
        const auto requests = services->requests();
        // Waiting until the request is recorded makes sure that the signal arrives during the
        // fetch and not while the program is still starting.
        const bool asked = std::any_of(requests.begin(), requests.end(),
                                       [](const fake::request& r) { return r.path() == "/clip/silent"; });
        if (!sent && asked) {
            kill(pid, SIGINT);
            sent = true;
            sent_at = std::chrono::steady_clock::now();
        }
    };
    const process_result run =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", "http://videos.example.net/clip/silent"},
                    download_env(home), videos.path(), 60s, extras);
    ASSERT_TRUE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 1s);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    // The block is opened and closed with nothing between the address and its end: an interrupt is
    // not reported as a failure of the address.
    EXPECT_EQ(run.out, "----\nURL           : http://videos.example.net/clip/silent\n----\n");
    EXPECT_TRUE(folder_entries(videos.path()).empty());
}

// ---- the progress line on terminals of a given width

namespace {

// What a terminal shows on each of its lines: the pieces between carriage returns and line breaks, with the
// clearing of the rest of the line taken out.
std::vector<std::string> drawn_lines(const std::string& err) {
    // `100%`, ESC [K, \r, `Saved`, \n gives `100%`, `Saved` and an empty last piece. The clearing
    // sequence is three bytes: the loop's own step passes one and `i += 2` the other two. What
    // stands after the last break is kept as well, since a line that is still being drawn counts.
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < err.size(); ++i) {
        if (err[i] == '\r' || err[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (err.compare(i, 3, "\x1b[K") == 0) {
            i += 2;
        } else {
            line += err[i];
        }
    }
    lines.push_back(line);
    return lines;
}

// Length is in bytes, which equals columns as long as the text is ASCII; the width test that uses
// it runs with LANG=C.
std::string longest_line(const std::string& err) {
    std::string longest;
    for (const std::string& line : drawn_lines(err))
        if (line.size() > longest.size())
            longest = line;
    return longest;
}

struct width_case {
    unsigned short columns;
    bool shows_the_rate;
    bool shows_the_time_left;
};

void PrintTo(const width_case& row, std::ostream* out) { *out << row.columns << " columns"; }

class KlipsaOnATerminal : public Klipsa, public testing::WithParamInterface<width_case> {};

TEST_P(KlipsaOnATerminal, NeverDrawsALineAsWideAsTheTerminal) {
    temp_dir home;
    temp_dir videos;
    process_extras extras;
    extras.error_on_terminal = true;
    extras.terminal_columns = GetParam().columns;
    const process_result run = run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", brisk_page},
                                           download_env(home), videos.path(), 60s, extras);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Strictly less, as a terminal may wrap once its last column is written, and a carriage return
    // would then go back to the start of the wrong row. The check covers the messages around the
    // progress line too, not just the line itself.
    EXPECT_LT(longest_line(run.err).size(), GetParam().columns) << longest_line(run.err);
    EXPECT_NE(run.err.find("100% 1.6 MB of 1.6 MB"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("/s") != std::string::npos, GetParam().shows_the_rate) << run.err;
    EXPECT_EQ(run.err.find(" left") != std::string::npos, GetParam().shows_the_time_left) << run.err;
    EXPECT_NE(run.err.find("Saved ./Test video.flv"), std::string::npos) << run.err;
}

// Parts are dropped as room shrinks: the time left goes first, then the rate. At 26 columns the
// amounts remain, and `100% 1.6 MB of 1.6 MB` is 21 long.
INSTANTIATE_TEST_SUITE_P(Widths, KlipsaOnATerminal,
                         testing::Values(width_case{80, true, true}, width_case{40, true, false},
                                         width_case{26, false, false}),
                         [](const auto& info) { return std::to_string(info.param.columns) + "_columns"; });

TEST_F(Klipsa, FollowsTheTerminalWhenItIsMadeNarrower) {
    temp_dir home;
    temp_dir videos;
    bool narrowed = false;
    process_extras extras;
    extras.error_on_terminal = true;
    extras.terminal_columns = 80;
    extras.meanwhile = [&](pid_t pid) {
        // Nothing happens until half the file has been sent, so the line is first drawn at 80
        // columns with its time left, which is checked below. `narrowed` turns true only if each
        // step worked; otherwise the next call tries again.
        if (narrowed || services->bytes_sent("/files/slow.flv") < slow_size / 2)
            return;
        // Opens klipsa's own standard error through /proc to reach the terminal behind it.
        // O_NOCTTY keeps that terminal from becoming the controlling terminal of the test.
        // SIGWINCH is sent by hand below, so klipsa hears of the new size whether or not the
        // terminal itself signals it.
        const klipsa::unique_fd terminal(open(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), O_RDWR | O_NOCTTY));
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 26;
        narrowed = terminal && ioctl(terminal.get(), TIOCSWINSZ, &size) == 0 && kill(pid, SIGWINCH) == 0;
    };
    const process_result run = run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", slow_page},
                                           download_env(home), videos.path(), 60s, extras);
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(" left"), std::string::npos) << "before: " << run.err;
    const size_t last = run.err.rfind("100% ");
    ASSERT_NE(last, std::string::npos) << run.err;
    // 25 is the 21 characters of the text, three for the clearing sequence and one for the
    // carriage return. Comparing up to the return shows that neither a rate nor a time follows the
    // amounts once the terminal is narrow.
    EXPECT_EQ(run.err.compare(last, 25, "100% 3.1 MB of 3.1 MB\x1b[K\r"), 0) << run.err.substr(last);
}

// ---- addresses from a list, and the output folder

const std::string cats_block =
    "----\n"
    "URL           : http://videos.example.net/clip/cats\n"
    "Download link : http://youtube.com/files/cats.flv\n"
    "Videoname     : Cats & Dogs\n"
    "----\n";

}  // namespace

TEST_F(Klipsa, ReadsAddressesFromStandardInputAfterTheArguments) {
    process_extras extras;
    // The blank line is to be skipped, and the last address counts without a line break. The
    // argument's block has to come before those of the list, and the address that is given both
    // ways is resolved twice.
    extras.input = "http://www.youtube.com/watch?v=abc123\n\nhttp://videos.example.net/clip/cats";
    const process_result run =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "http://videos.example.net/clip/cats", "-i", "-"},
                    {"LANG=C"}, "/", 60s, extras);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, cats_block + youtube_block + cats_block);
    EXPECT_EQ(run.err, "");
}

TEST_F(Klipsa, DownloadsTheAddressesOfAListFileIntoAFolderItMakes) {
    temp_dir home;
    temp_dir place;
    write_file(place.file("list.txt"), "http://www.youtube.com/watch?v=abc123\nhttp://videos.example.net/clip/cats\n");
    // Neither `videos` nor the levels below it exist yet, so klipsa has to make the parents as
    // well. The blocks come in the order of the list, while the folder's entries are compared in
    // sorted order.
    const std::string folder = place.file("videos/new/here");
    const process_result run =
        run_klipsa({"-d", "--input-file", place.file("list.txt"), "--output-dir", folder}, download_env(home));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, youtube_block + cats_block);
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"Cats & Dogs.flv", "Test video.flv"}));
    EXPECT_TRUE(holds_video(folder + "/Test video.flv", canned_file_size));
}

// As wget -i reads a list: a CRLF list saved on another system, with comments and blank lines, is a clean run.
TEST_F(Klipsa, AListIsReadWithoutBlanksCarriageReturnsAndComments) {
    temp_dir home;
    temp_dir videos;
    process_extras extras;
    extras.input =
        "# my videos\r\n  http://www.youtube.com/watch?v=abc123 \r\n\r\n\t# later\r\n"
        "http://videos.example.net/clip/cats\r\n\r\n";
    const process_result run = run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", "-i", "-"},
                                           download_env(home), videos.path(), 60s, extras);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, youtube_block + cats_block);
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Cats & Dogs.flv", "Test video.flv"}));
    const auto requests = services->requests();
    ASSERT_FALSE(requests.empty());
    // %0D is an encoded carriage return and %23 an encoded `#`. Finding neither in what was sent
    // shows that lines are trimmed before they are used and that no comment was put to the
    // resolver as an address.
    for (const fake::request& r : requests) {
        EXPECT_EQ(r.head.find("%0D"), std::string::npos) << r.head;
        EXPECT_EQ(r.body.find("%0D"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("%23"), std::string::npos) << r.body;
    }
}

namespace {

struct unusable_case {
    const char* name;
    std::vector<std::string> args;  // "@" stands for a regular file in a fresh folder
    const char* error;              // "@" as above
};

void PrintTo(const unusable_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

std::string with_file(std::string text, const std::string& file) {
    // The search goes on after the inserted path, so an `@` within the path itself is not replaced
    // again and the loop ends. `@.missing` becomes the path of `plain` with `.missing` added, a
    // file that does not exist.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + file.size()))
        text.replace(at, 1, file);
    return text;
}

class KlipsaCannotStart : public Klipsa, public testing::WithParamInterface<unusable_case> {};

}  // namespace

TEST_P(KlipsaCannotStart, TellsWhyOnStandardErrorAndFetchesNothing) {
    temp_dir home;
    temp_dir place;
    const std::string file = place.file("plain");
    write_file(file, "http://www.youtube.com/watch?v=abc123\n");
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args)
        args.push_back(with_file(arg, file));
    const process_result run = run_klipsa(args, download_env(home), place.path());
    // Status 1 and not 2: the command line is well formed, but something it names cannot be used.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, with_file(GetParam().error, file));
    EXPECT_TRUE(services->requests().empty());
    // `plain` must still be alone in the folder: klipsa gives up before it makes a file or a
    // folder there.
    EXPECT_EQ(folder_entries(place.path()), std::vector<std::string>{"plain"});
}

// Several rows also give a good address or a readable list, to show that one unusable part stops
// the run before the first fetch. In `output_folder_is_a_file` the same file serves as the list
// and as the folder: it can be read as the one but not made into the other.
INSTANTIATE_TEST_SUITE_P(
    Problems, KlipsaCannotStart,
    testing::Values(
        unusable_case{"missing_list", {"-i", "@.missing", "http://www.youtube.com/watch?v=abc123"},
                      "Cannot read the list file @.missing: No such file or directory\n"},
        unusable_case{"missing_list_with_download", {"-d", "-i", "@", "-i", "@.missing"},
                      "Cannot read the list file @.missing: No such file or directory\n"},
        unusable_case{"folder_as_list", {"-i", "."}, "Cannot read the list file .: Is a directory\n"},
        unusable_case{"endless_list", {"-d", "-i", "/dev/zero"},
                      "Cannot read the list file /dev/zero: line 1 is longer than 65536 bytes\n"},
        unusable_case{"output_folder_is_a_file", {"-d", "--output-dir", "@", "-i", "@"},
                      "Could not create the folder @: Not a directory\n"},
        unusable_case{"output_folder_under_a_file", {"-d", "--output-dir", "@/videos", "-i", "@"},
                      "Could not create the folder @/videos: Not a directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a video already there, conversions, rates and JSON

namespace {

// An FLV with a second of sound, made by ffmpeg; empty where it cannot make one.
const std::string& real_flv() {
    // Made once, on first use, and kept for the rest of the program. The server sends these bytes
    // for real.flv, and KlipsaConverts skips its tests when they are empty, since a converter that
    // decodes its input needs real media.
    static const std::string bytes = [] {
        temp_dir scratch;
        const std::string out = scratch.file("tone.flv");
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                                    "sine=frequency=440:duration=1 -c:a libmp3lame -f flv '" + out + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0 || !file_exists(out))
            return std::string();
        return read_file(out);
    }();
    return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // A line break at the end adds no empty line, but a blank line in the middle is kept:
    // `a\n\nb\n` gives `a`, an empty line and `b`. A last line without a break counts too, so
    // output that was cut short is not lost from the result.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Compares the path without its query. The requests pile up over the runs of one test, so a test
// that asks about its second run alone has to clear them in between.
size_t file_requests(const std::string& path) {
    size_t count = 0;
    for (const fake::request& r : services->requests())
        count += r.path() == path;
    return count;
}

std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    // `(none)` tells a missing attribute from an empty one. lgetxattr() looks at a symbolic link
    // itself and not at its target, and a value of more than 4096 bytes fails and gives `(none)`
    // as well.
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(size));
}

// What ffprobe reads as the title tag of `path`.
std::string title_tag(const std::string& path) {
    // The output options strip the section markers and the key, so what comes back is the bare
    // title and a line break, `Test video\n`, or nothing when the file has no such tag.
    const process_result probe = run_process({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=title",
                                              "-of", "default=noprint_wrappers=1:nokey=1", path},
                                             {"LANG=C"}, "/", 30s);
    return probe.out;
}

class KlipsaConverts : public Klipsa {
protected:
    void SetUp() override {
        Klipsa::SetUp();
        // A skip in Klipsa::SetUp() returns from that function alone, so this one goes on and has
        // to ask IsSkipped() before it has a test video made for nothing.
        if (!IsSkipped() && real_flv().empty())
            GTEST_SKIP() << "ffmpeg cannot make a test video here";
    }
};

}  // namespace

TEST_F(Klipsa, AVideoAlreadyDownloadedFromThePageIsNotFetchedAgainUnlessForced) {
    temp_dir home;
    temp_dir videos;
    const std::vector<std::string> download{"-d", watch_address("abc123")};
    ASSERT_EQ(run_klipsa(download, download_env(home), videos.path()).exit_code, 0);
    // This attribute holds the page's address and ties the file to it; a matching name alone is
    // not enough, as the next test shows. In the second run the page is still resolved, so its
    // block is printed again, while the file itself is asked for 0 times.
    ASSERT_EQ(attribute(videos.file("Test video.flv"), klipsa::referrer_attribute), watch_address("abc123"));
    services->clear_requests();

    const process_result again = run_klipsa(download, download_env(home), videos.path());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "Already downloaded: Test video.flv\n");
    EXPECT_EQ(again.out, youtube_block);
    EXPECT_EQ(file_requests("/files/abc123.flv"), 0u);
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Test video.flv"});

    write_file(videos.file("Test video.flv"), "spoilt");
    // The attribute is set again after the content was replaced, so the file still counts as this
    // page's download. --force then has to put the video under the same name rather than beside it
    // as `Test video (2).flv`, and the full content afterwards shows that it was fetched anew.
    ASSERT_EQ(setxattr(videos.file("Test video.flv").c_str(), klipsa::referrer_attribute, watch_address("abc123").data(),
                       watch_address("abc123").size(), 0), 0);
    const process_result forced = run_klipsa({"-d", "--force", watch_address("abc123")}, download_env(home), videos.path());
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.err, "Saved ./Test video.flv\n");
    EXPECT_EQ(file_requests("/files/abc123.flv"), 1u);
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), canned_file_size));
}

TEST_F(Klipsa, AFileOfTheSameNameFromAnotherPageIsNoReasonToSkip) {
    temp_dir home;
    temp_dir videos;
    // A file written by the test carries no page address, so it counts as somebody else's: the
    // download takes a free name, with ` (2)` before the extension, and leaves the old content
    // alone.
    write_file(videos.file("Test video.flv"), "someone else's");
    const process_result run = run_klipsa({"-d", watch_address("abc123")}, download_env(home), videos.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "Saved ./Test video (2).flv\n");
    EXPECT_EQ(read_file(videos.file("Test video.flv")), "someone else's");
}

TEST_F(KlipsaConverts, TheDefaultConverterIsQuietAndTagsTheTitleAndTheOrigin) {
    temp_dir home;
    temp_dir videos;
    // With no settings file in `home` the built-in convert command runs.
    const process_result run =
        run_klipsa({"-d", "--convert", watch_address("real")}, download_env(home), videos.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // No banner, no statistics: only klipsa's own lines.
    EXPECT_EQ(run.err, "Saved ./Test video.flv\nConverted to ./Test video.mp3\n");
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Test video.flv", "Test video.mp3"}));
    EXPECT_EQ(title_tag(videos.file("Test video.mp3")), "Test video\n");
    for (const char* name : {klipsa::origin_attribute, klipsa::referrer_attribute})
        EXPECT_EQ(attribute(videos.file("Test video.mp3"), name), attribute(videos.file("Test video.flv"), name)) << name;
    // The loop above would also pass if both files lacked an attribute; comparing with the page's
    // address rules that out for this one.
    EXPECT_EQ(attribute(videos.file("Test video.mp3"), klipsa::referrer_attribute), watch_address("real"));
}

// The converter of old settings files never overwrites (ffmpeg without -y on no terminal says no).
TEST_F(KlipsaConverts, ASecondConversionReplacesItsOwnOutputAndNoOtherFile) {
    temp_dir home;
    temp_dir videos;
    write_file(home.file(".xklipsarc"), "[general]\nconvertcmd = ffmpeg -i %i -acodec mp3 -ab 128k %o\n"
                                        "convert_filename_extension = mp3\n");
    const std::vector<std::string> convert{"-d", "--convert", watch_address("real")};
    const process_result first = run_klipsa(convert, download_env(home), videos.path());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The video and its .mp3 are both there by now. As this command refuses to write over an
    // existing file, the second run can succeed only if klipsa gives it an output path where no
    // file stands. The folder's entries below show that the result still ends up under the first
    // name and that nothing is left beside it.
    const process_result second = run_klipsa(convert, download_env(home), videos.path());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.err.find("\nConverted to ./Test video.mp3\n"), std::string::npos) << second.err;
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Test video.flv", "Test video.mp3"}));

    temp_dir others;
    // This .mp3 has no mark of coming from the page, so it must survive, and the conversion goes
    // to the name with ` (2)`.
    write_file(others.file("Test video.mp3"), "a song of the user's");
    const process_result beside = run_klipsa(convert, download_env(home), others.path());
    EXPECT_EQ(beside.exit_code, 0) << beside.err;
    EXPECT_NE(beside.err.find("\nConverted to ./Test video (2).mp3\n"), std::string::npos) << beside.err;
    EXPECT_EQ(read_file(others.file("Test video.mp3")), "a song of the user's");
    // A command from the settings gets no title added, unlike the built-in one in the test above.
    EXPECT_EQ(title_tag(others.file("Test video (2).mp3")), "");
}

TEST_F(Klipsa, TheConvertersStandardErrorStillReachesTheTerminal) {
    temp_dir home;
    temp_dir videos;
    const std::string script = home.file("conv");
    // klipsa starts the script by its path, so it must be made executable below. It writes two
    // lines and ends with 3: both lines have to come through in order, and klipsa's own message
    // names the command and its exit code. The failed conversion gives status 1 but does not cost
    // the video.
    write_file(script, "#!/bin/sh\necho 'first words' >&2\necho 'Unknown encoder nope' >&2\nexit 3\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    write_file(home.file(".xklipsarc"), "[general]\nconvertcmd = " + script + " %i %o\n");
    const process_result run =
        run_klipsa({"-d", "--convert", watch_address("abc123")}, download_env(home), videos.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("first words\nUnknown encoder nope\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("The conversion failed (" + script + " ended with exit code 3); ./Test video.flv was kept"),
              std::string::npos)
        << run.err;
}

TEST_F(Klipsa, AnExtensionWithoutItsDotGetsOne) {
    temp_dir home;
    temp_dir videos;
    // `ogg` has to be used as `.ogg`; without the dot the file would be named `Test videoogg`. The
    // command is cp, so just the name is at stake here and not the format.
    write_file(home.file(".xklipsarc"), "[general]\nconvertcmd = cp %i %o\nconvert_filename_extension = ogg\n");
    const process_result run =
        run_klipsa({"-d", "--convert", watch_address("abc123")}, download_env(home), videos.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Test video.flv", "Test video.ogg"}));
}

// 0.25M is 262144 bytes a second: the file takes more than a second.
TEST_F(Klipsa, LimitRateTakesAFractionOfAUnit) {
    temp_dir home;
    temp_dir videos;
    write_file(home.file(".xklipsarc"), "[download]\nconnections = 4\nretries = 0\n");
    const auto began = std::chrono::steady_clock::now();
    const process_result run = run_klipsa({"-d", "--limit-rate=0.25M", "http://www.youtube.com/watch?v=abc123"},
                                          download_env(home), videos.path());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(holds_video(videos.file("Test video.flv"), canned_file_size));
    // 307712 bytes at 262144 a second take about 1.17 s, and with 5% allowed some 1.12 s must
    // pass. If the fraction were dropped the rate would read as 0, which stands for no limit, and
    // the run could be far shorter.
    EXPECT_GE(took, 0.95 * static_cast<double>(canned_file_size) / (256 * 1024));
}

TEST_F(Klipsa, JsonGivesOneObjectALineAndStatusOneForAFailure) {
    // The failing address stands in the middle, so the test shows that a failure yields an object
    // in its place and that the next address still gets its line. That one failure is enough for
    // status 1.
    const process_result run = run_klipsa({"--json", watch_address("abc123"), "http://videos.example.net/nothing",
                                           watch_address("osc")});
    EXPECT_EQ(run.exit_code, 1);
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first, nlohmann::json({{"address", watch_address("abc123")},
                                     {"link", "http://youtube.com/files/abc123.flv"},
                                     {"title", "Test video"},
                                     {"file_name", "Test video.flv"}}));
    const auto second = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(second, nlohmann::json({{"address", "http://videos.example.net/nothing"},
                                      {"failure", {{"kind", "page_status"},
                                                   {"words", "The page answered HTTP 404 Not Found"}}}}));
    const auto third = nlohmann::json::parse(lines[2]);
    // The title is given as the site wrote it, since JSON has its own escapes for control
    // characters, while file_name is the name with those characters replaced.
    EXPECT_EQ(third["title"], "\x1b]0;owned\x07Song");
    EXPECT_EQ(third["file_name"], "_]0;owned_Song.flv");
    // Nothing but printable ASCII reaches the terminal.
    EXPECT_EQ(std::count_if(run.out.begin(), run.out.end(),
                            [](char c) { return c != '\n' && (c < 0x20 || c > 0x7e); }),
              0)
        << run.out;
    // The site path's line, then the page step's, as without --json.
    EXPECT_EQ(run.err, "Other site: data line not found\nThe page answered HTTP 404 Not Found\n");
    const process_result fine = run_klipsa({"--json", watch_address("abc123")});
    EXPECT_EQ(fine.exit_code, 0);
}

TEST_F(Klipsa, JsonOfADownloadNamesTheFile) {
    temp_dir home;
    temp_dir videos;
    const process_result run = run_klipsa({"-d", "--json", watch_address("abc123"), watch_address("gone")},
                                          download_env(home), videos.path());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    const auto saved = nlohmann::json::parse(lines[0]);
    // `file` is the path that was written, here in the working folder, while `file_name` is the
    // name alone. The failed address below has no `file`, so a reader can tell by the key whether
    // there is one.
    EXPECT_EQ(saved["file"], "./Test video.flv");
    EXPECT_EQ(saved["file_name"], "Test video.flv");
    EXPECT_FALSE(saved.contains("failure"));
    const auto failed = nlohmann::json::parse(lines[1]);
    // The kind stands for the console's `No video on this page`, which this address prints without
    // --json; it is not the page_status given for an address whose page answered 404.
    EXPECT_EQ(failed["failure"]["kind"], "page_without_media");
    EXPECT_FALSE(failed.contains("file"));
    const process_result again = run_klipsa({"-d", "--json", watch_address("abc123")}, download_env(home), videos.path());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The whole output is parsed as one value, so a second object after the first would make this
    // fail. A skipped download counts as success, with status 0.
    EXPECT_EQ(nlohmann::json::parse(again.out)["already_downloaded"], true);
}

int main(int argc, char** argv) {
    // std::stod() follows the locale, and the rates and amounts that the tests read back use a
    // decimal point.
    std::setlocale(LC_ALL, "C");
    testing::InitGoogleTest(&argc, argv);
    namespace_problem = enter_private_network(
        {klipsa::build::video_host, std::string("www.") + klipsa::build::video_host, klipsa::build::resolver_host,
         "videos.example.net"});
    // When the network could not be entered no server is made, and the option tests still run
    // without it.
    if (namespace_problem.empty())
        services = std::make_unique<fake::server>(80);
    if (services) {
        fake::add_canned_services(*services, klipsa::build::video_host);
        add_slow_file(*services);
        // real_flv() is called within the handler, so ffmpeg is not started here but when the
        // first test needs the video.
        services->on("/files/real.flv", [](const fake::request&, fake::reply_channel& channel) {
            channel.answer(200, "OK", {{"Content-Type", "video/x-flv"}}, real_flv());
        });
    }
    const int result = RUN_ALL_TESTS();
    // Takes the server down before main() returns and static objects are destroyed, which is why
    // the result is kept in a variable first.
    services.reset();
    return result;
}
