/*
 * Runs real programs through the converter and checks both sides of its work: the functions that
 * derive an output name and split a command template, and the worker that starts the program. A
 * worker is started, polled until its status leaves -1, and only then read for its exit code,
 * output and failure. The tables feed parameterised tests, one row a case, and each run has a
 * temporary folder of its own. The later tests stop programs part-way and check which files stay,
 * so their scripts make a marker file to tell when a stop may be asked.
 */
#include "convert/converter.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

using namespace klipsa;
using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

// A copy of what the worker published, so that a test can check it after the worker is gone. The
// defaults describe a run that has not ended.
struct conversion {
    int status = -1;
    int exit_code = -1;
    bool output_exists = false;
    bool succeeded = false;
    std::string output;
    std::string failure;
};

// Runs one conversion to its end and copies the outcome. A run that outlasts the minute records a
// test failure here and returns the defaults, so callers still get a value to compare.
conversion run_converter(const std::string& input, const std::string& extension, const std::string& command) {
    convert worker(input, extension, command);
    worker.start();
    const bool ended = wait_until([&] { return worker.poll_status() != -1; }, 60s);
    EXPECT_TRUE(ended) << "converter did not end for \"" << command << "\"";
    conversion result;
    result.status = worker.poll_status();
    // The result members are plain reads, so they wait for a status other than -1; before that the
    // worker may still be setting them.
    if (ended) {
        result.exit_code = worker.exit_code;
        result.output_exists = worker.output_exists;
        result.succeeded = worker.succeeded();
        result.output = worker.output;
        result.failure = worker.failure();
    }
    return result;
}

// A one-second tone as FLV, made by the real ffmpeg.
void make_flv(const std::string& folder, const std::string& name) {
    const char* path = std::getenv("PATH");
    // env looks ffmpeg up in the PATH passed here, which is the child's whole environment. The
    // output name is relative and lands in the folder given as the working directory.
    const auto made = run_process({"/usr/bin/env", "ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=1", "-f", "flv", name},
                                  {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, folder, 60s);
    // A fatal assertion in a helper returns from the helper alone, so the caller has to look at
    // HasFatalFailure before it uses the file.
    ASSERT_EQ(made.exit_code, 0) << "ffmpeg could not make a test FLV (is ffmpeg installed?)";
    ASSERT_TRUE(file_exists(folder + "/" + name));
}

// Accepts either an ID3 tag at the front or a bare MPEG audio frame, whose sync is eleven set
// bits: 0xff and then the top three bits of the next byte. For 0xff 0xfb, 0xfb & 0xe0 is 0xe0, so
// it passes. Empty and one-byte strings fail.
bool looks_like_mp3(const std::string& bytes) {
    if (bytes.compare(0, 3, "ID3") == 0)
        return true;
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
           (static_cast<unsigned char>(bytes[1]) & 0xe0) == 0xe0;
}

}  // namespace

struct name_case {
    const char* name;
    const char* input;
    const char* extension;
    const char* output;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the input in a failure
// message instead of the raw bytes of the row.
void PrintTo(const name_case& row, std::ostream* out) { *out << '"' << row.input << '"'; }

class ConvertedName : public testing::TestWithParam<name_case> {};

// A trailing "flv" goes as it always went; any other name loses its real extension.
TEST_P(ConvertedName, ReplacesTheExtension) {
    EXPECT_EQ(converted_name(GetParam().input, GetParam().extension), GetParam().output);
}

// The "flv" rule needs at least four characters and drops the last four whatever the first of them
// is: "xflv" leaves nothing but ".mp3", while "flv" is too short and gets the extension appended.
// Under the general rule a dot in a folder name or at the start of the file name begins no
// extension.
INSTANTIATE_TEST_SUITE_P(Names, ConvertedName,
                         testing::Values(name_case{"flv", "/d/video.flv", ".mp3", "/d/video.mp3"},
                                         name_case{"any_character_before_flv", "video_flv", ".mp3", "video.mp3"},
                                         name_case{"only_the_last_flv", "/d/a.flv.flv", ".ogg", "/d/a.flv.ogg"},
                                         name_case{"four_characters", "xflv", ".mp3", ".mp3"},
                                         name_case{"three_characters", "flv", ".mp3", "flv.mp3"},
                                         name_case{"capitals", "video.FLV", ".mp3", "video.mp3"},
                                         name_case{"mp4", "/d/video.mp4", ".mp3", "/d/video.mp3"},
                                         name_case{"webm_with_dots_in_the_title", "/d/v 1.2.webm", ".ogg", "/d/v 1.2.ogg"},
                                         name_case{"no_extension", "/d/video", ".mp3", "/d/video.mp3"},
                                         name_case{"dot_in_the_folder_only", "/d.x/video", ".mp3", "/d.x/video.mp3"},
                                         name_case{"hidden_name", "/d/.video", ".mp3", "/d/.video.mp3"},
                                         name_case{"same_extension", "/d/song.mp3", ".mp3", "/d/song.mp3"},
                                         name_case{"extension_without_its_dot", "/d/clip.flv", "ogg", "/d/clip.ogg"},
                                         name_case{"other_input_without_its_dot", "/d/clip.mp4", "ogg", "/d/clip.ogg"},
                                         name_case{"empty_extension", "/d/my video.flv", "", "/d/my video"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The title comes last and has a default, so rows whose template has no %t can leave it out.
struct arguments_case {
    const char* name;
    const char* command;
    const char* input;
    const char* output;
    std::vector<std::string> words;
    const char* title = "";
};

void PrintTo(const arguments_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ConverterArguments : public testing::TestWithParam<arguments_case> {};

// The order matters: the template is split at blanks first and the markers are replaced within
// each word, so a path with blanks stays one argument and markers inside a replaced value are not
// replaced again.
TEST_P(ConverterArguments, SplitsThenSubstitutes) {
    const arguments_case& row = GetParam();
    EXPECT_EQ(converter_arguments(row.command, row.input, row.output, row.title), row.words);
}

// A percent sign that starts no marker is kept as it stands: in "%%i" the first one is literal and
// the rest is the marker, which gives "%a", and "%o%" gives "b%".
INSTANTIATE_TEST_SUITE_P(
    Templates, ConverterArguments,
    testing::Values(
        arguments_case{"default", "ffmpeg -i %i -acodec mp3 -ab 128 %o", "/d/a.flv", "/d/a.mp3",
                       {"ffmpeg", "-i", "/d/a.flv", "-acodec", "mp3", "-ab", "128", "/d/a.mp3"}},
        arguments_case{"blanks_in_paths", "conv %i %o", "/my videos/a b.flv", "/my videos/a b.mp3",
                       {"conv", "/my videos/a b.flv", "/my videos/a b.mp3"}},
        arguments_case{"tabs_and_runs_of_blanks", " \t conv\t\t-x   %i \n %o  \t", "in", "out",
                       {"conv", "-x", "in", "out"}},
        arguments_case{"no_output_word", "player %i", "in.flv", "in.mp3", {"player", "in.flv"}},
        arguments_case{"output_marker_inside_input_stays", "conv %i %o", "/d/50%off.flv", "/d/50%off.mp3",
                       {"conv", "/d/50%off.flv", "/d/50%off.mp3"}},
        arguments_case{"percent_before_a_marker", "conv %%i 100% %o%", "a", "b", {"conv", "%a", "100%", "b%"}},
        arguments_case{"input_marker_inside_output_stays", "conv %o", "/d/%i.flv", "/d/%i.mp3", {"conv", "/d/%i.mp3"}},
        arguments_case{"markers_within_words", "conv --in=%i,%i -o%o", "a", "b", {"conv", "--in=a,a", "-ob"}},
        arguments_case{"title", "ffmpeg -i %i -metadata title=%t %o", "a", "b",
                       {"ffmpeg", "-i", "a", "-metadata", "title=Tom %o & %i", "b"}, "Tom %o & %i"},
        arguments_case{"empty", "", "a", "b", {}},
        arguments_case{"only_blanks", " \t\n ", "a", "b", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The status is 0 when a program was started and has ended, however it ended, and 1 when none
// could be started. The exit code stays -1 unless the program exited by itself.
struct run_case {
    const char* name;
    const char* command;
    int status;
    int exit_code;
    bool output_exists;
};

void PrintTo(const run_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ConverterRun : public testing::TestWithParam<run_case> {};

TEST_P(ConverterRun, PublishesHowTheProgramEnded) {
    const run_case& row = GetParam();
    temp_dir folder;
    write_file(folder.file("in.flv"), "not really a video");
    const conversion result = run_converter(folder.file("in.flv"), ".mp3", row.command);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.output_exists, row.output_exists);
    // Success takes both an exit code of 0 and an output file, so "true", which exits with 0 and
    // writes nothing, counts as a failure and must give a reason.
    const bool succeeded = row.exit_code == 0 && row.output_exists;
    EXPECT_EQ(result.succeeded, succeeded);
    EXPECT_EQ(result.failure.empty(), succeeded) << result.failure;
    EXPECT_EQ(result.output, folder.file("in.mp3"));
    EXPECT_EQ(read_file(folder.file("in.flv")), "not really a video");
}

// No shell reads the template, which is simply split at blanks. A script for sh -c must therefore
// be one word, and ${IFS} stands where its blanks belong until sh expands it.
INSTANTIATE_TEST_SUITE_P(
    Programs, ConverterRun,
    testing::Values(run_case{"makes_the_output", "touch %o", 0, 0, true},
                    run_case{"exits_with_1", "false %i %o", 0, 1, false},
                    run_case{"exits_0_without_output", "true %i %o", 0, 0, false},
                    // Far more than a pipe holds: the converter must read it all.
                    run_case{"floods_standard_output", "seq 1 300000", 0, 0, false},
                    run_case{"killed_by_a_signal", "sh -c kill${IFS}-9${IFS}$$", 0, -1, false},
                    run_case{"missing_program", "klipsa-no-such-converter -i %i %o", 1, -1, false},
                    run_case{"empty_template", "", 1, -1, false},
                    run_case{"blank_template", " \t ", 1, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConverterRun, RunsInTheWorkingDirectory) {
    temp_dir folder;
    conversion result;
    {
        // Both the relative input name and the program's own relative output resolve against this
        // directory. The run ends within the scope, so the directory holds for the whole life of
        // the child.
        working_directory inside(folder.path());
        result = run_converter("rel.flv", ".out", "touch %o");
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.succeeded) << result.failure;
    EXPECT_TRUE(file_exists(folder.file("rel.out")));
}

TEST(ConverterRun, ChildGetsNoPipeEndOfOurs) {
    // Descriptors the test program itself inherited without close-on-exec may reach the child.
    std::set<std::string> inherited;
    // The iteration itself holds a descriptor open, and entries may vanish between listing and
    // reading; the error code overload keeps a link that is gone from throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        std::error_code ignored;
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            inherited.insert(std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    temp_dir folder;
    // /proc/self is the process that looks at it, so exec puts ls in the place of sh and the
    // listing shows what the converter's own child was given.
    const conversion result =
        run_converter(folder.file("fds.flv"), ".txt", "sh -c exec${IFS}ls${IFS}-l${IFS}/proc/self/fd>%o");
    ASSERT_TRUE(result.succeeded) << result.failure;
    std::istringstream listing(read_file(folder.file("fds.txt")));
    std::string line;
    int entries = 0;
    while (std::getline(listing, line)) {
        // A line ends like "12:00 5 -> pipe:[123]": the arrow is found first, then the last blank
        // before it, and the text between them is the number 5. The "total" line has no arrow and
        // is passed over.
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        ++entries;
        const size_t number = line.rfind(' ', arrow - 1) + 1;
        const int fd = std::stoi(line.substr(number, arrow - number));
        const std::string target = line.substr(arrow + 4);
        // The three standard streams may rightly be pipes to the converter. Above them a pipe is
        // excused only if its target, which holds the inode number, was inheritable before the
        // run.
        if (fd > 2 && target.rfind("pipe:", 0) == 0) {
            EXPECT_TRUE(inherited.count(target)) << "descriptor " << fd << " leaked: " << target;
        }
    }
    // Guards against an empty or unparsed listing, which would pass the loop without checking
    // anything; a child has at least its three standard streams.
    EXPECT_GE(entries, 3);
}

struct ffmpeg_case {
    const char* name;
    const char* command;
    const char* folder;  // below the test folder
};

void PrintTo(const ffmpeg_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class RealFfmpeg : public testing::TestWithParam<ffmpeg_case> {};

TEST_P(RealFfmpeg, ConvertsAnFlvToMp3) {
    temp_dir base;
    const std::string folder = base.path() + "/" + GetParam().folder;
    std::filesystem::create_directories(folder);
    make_flv(folder, "a clip.flv");
    // Without an input the conversion would fail for a reason that has nothing to do with the
    // converter.
    if (HasFatalFailure())
        return;
    const conversion result = run_converter(folder + "/a clip.flv", ".mp3", GetParam().command);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, folder + "/a clip.mp3");
    ASSERT_TRUE(result.succeeded) << result.failure;
    EXPECT_TRUE(looks_like_mp3(read_file(result.output)));
    EXPECT_TRUE(file_exists(folder + "/a clip.flv"));
}

INSTANTIATE_TEST_SUITE_P(
    Templates, RealFfmpeg,
    testing::Values(
        // The default: ffmpeg takes "128" as 128 bit/s, warns and lets the encoder pick its own rate.
        ffmpeg_case{"default_template", "ffmpeg -i %i -acodec mp3 -ab 128 %o", "videos"},
        ffmpeg_case{"blanks_in_the_path", "ffmpeg -v error -nostdin -i %i -acodec mp3 -ab 128k %o", "my videos"}),
    [](const auto& info) { return std::string(info.param.name); });

struct stop_case {
    const char* name;
    const char* input;
    // Run by sh with the input and the output; it touches "<input>.running" once it is under way.
    const char* script;
    // The least time between asking for the stop and the end: zero when SIGTERM is enough, the
    // converter's own grace period when the program ignores it.
    std::chrono::seconds no_sooner;
};

void PrintTo(const stop_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ConverterStop : public testing::TestWithParam<stop_case> {};

TEST_P(ConverterStop, EndsTheProgramAndRemovesItsOutput) {
    const stop_case& row = GetParam();
    temp_dir folder;
    const std::string input = folder.file(row.input);
    write_file(input, "the video");
    write_file(folder.file("convert.sh"), row.script);
    convert worker(input, ".mp3", "sh " + folder.file("convert.sh") + " %i %o");
    worker.start();
    // Waiting for the marker makes sure that the trap is set and the partial output written before
    // the stop; an earlier stop would test a different moment.
    const bool under_way = wait_until([&] { return file_exists(input + ".running"); }, 10s);
    const auto asked = std::chrono::steady_clock::now();
    worker.request_stop();
    const bool ended = wait_until([&] { return worker.poll_status() != -1; }, 20s);
    const auto took = std::chrono::steady_clock::now() - asked;
    // Checked only after the stop and the wait for the end, so a script that never got going is
    // still told to stop before the test returns.
    ASSERT_TRUE(under_way) << "the converter never started";
    ASSERT_TRUE(ended);
    EXPECT_GE(took, row.no_sooner);
    EXPECT_LT(took, row.no_sooner + 1s);
    EXPECT_EQ(worker.poll_status(), 0);
    EXPECT_TRUE(worker.stopped());
    EXPECT_FALSE(worker.succeeded());
    EXPECT_EQ(worker.failure(), "sh was stopped");
    EXPECT_EQ(read_file(input), "the video");
    // The full listing proves more than a check for the output: neither the partial file nor any
    // helper file of the converter may remain.
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"convert.sh", row.input,
                                                                         std::string(row.input) + ".running"}));
}

// With exec, sleep takes over the process of sh, so the signal reaches the program that is
// waiting. A signal ignored through trap '' stays ignored across exec, which leaves sleep deaf to
// SIGTERM in the second row.
INSTANTIATE_TEST_SUITE_P(
    Programs, ConverterStop,
    testing::Values(stop_case{"ends_on_sigterm", "in.flv", "echo partial > \"$2\"\n: > \"$1.running\"\nexec sleep 30\n",
                              0s},
                    stop_case{"killed_when_it_ignores_sigterm", "in.flv",
                              "trap '' TERM\necho partial > \"$2\"\n: > \"$1.running\"\nexec sleep 30\n",
                              convert::kill_after},
                    // The name has no "flv" ending, so the output would be the video itself.
                    stop_case{"keeps_an_input_that_is_its_output", "in.mp4", ": > \"$1.running\"\nexec sleep 30\n",
                              0s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConverterEnd, AStopAfterTheEndChangesNothing) {
    temp_dir folder;
    write_file(folder.file("in.flv"), "v");
    convert worker(folder.file("in.flv"), ".mp3", "touch %o");
    worker.start();
    ASSERT_TRUE(wait_until([&] { return worker.poll_status() != -1; }, 20s));
    // The program has already ended here, so the request must neither mark the run as stopped nor
    // remove the finished output.
    worker.request_stop();
    EXPECT_FALSE(worker.stopped());
    EXPECT_TRUE(worker.succeeded()) << worker.failure();
    EXPECT_TRUE(file_exists(folder.file("in.mp3")));
}

namespace {

// Our standard input becomes a pipe that never brings a line, so a
// converter that inherited it would wait for an answer for ever.
class silent_standard_input {
public:
    // The write end stays open for the life of the object, because closing it would give readers
    // an end of file instead of a wait. dup2 leaves the new descriptor 0 without close-on-exec, so
    // a child that is given no other input really inherits the silent pipe.
    silent_standard_input() {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        writer_ = ends[1];
        saved_ = dup(STDIN_FILENO);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
    }
    // Puts the old input back first, which also closes the pipe's last read end held here, and
    // then gives up the two spare descriptors.
    ~silent_standard_input() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        close(writer_);
    }
    // A copy would restore and close the same descriptors a second time.
    silent_standard_input(const silent_standard_input&) = delete;
    silent_standard_input& operator=(const silent_standard_input&) = delete;

private:
    int saved_ = -1;
    int writer_ = -1;
};

// A null existing means that no file is there beforehand, and a null output that none may be left;
// an empty string would mean an empty file.
struct ownership_case {
    const char* name;
    const char* existing;  // the output file's content before the start, if there is one
    // Run by sh with the input and the output; with a stop, it touches "<input>.running" once it is under way.
    const char* script;
    bool stop;
    const char* output;  // the output file's content at the end, or none
};

void PrintTo(const ownership_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ConverterOutput : public testing::TestWithParam<ownership_case> {};

TEST_P(ConverterOutput, IsRemovedOnlyWhenThisRunMadeIt) {
    const ownership_case& row = GetParam();
    temp_dir folder;
    const std::string input = folder.file("in.flv");
    const std::string output = folder.file("in.mp3");
    write_file(input, "the video");
    if (row.existing)
        write_file(output, row.existing);
    write_file(folder.file("convert.sh"), row.script);
    // In place before the start, since the child takes over its descriptors when it is spawned,
    // and declared before the worker so that it outlives it.
    silent_standard_input no_answer;
    convert worker(input, ".mp3", "sh " + folder.file("convert.sh") + " %i %o");
    worker.start();
    if (row.stop) {
        EXPECT_TRUE(wait_until([&] { return file_exists(input + ".running"); }, 10s)) << "never under way";
        worker.request_stop();
    }
    const bool ended = wait_until([&] { return worker.poll_status() != -1; }, 15s);
    // A converter stuck on its input is stopped so that the test can end; the saved value of ended
    // still reports the failure below.
    if (!ended) {
        worker.request_stop();
        ASSERT_TRUE(wait_until([&] { return worker.poll_status() != -1; }, 15s));
    }
    EXPECT_TRUE(ended) << "the converter waited for an answer on its standard input";
    EXPECT_EQ(worker.stopped(), row.stop);
    EXPECT_EQ(read_file(input), "the video");
    if (row.output) {
        EXPECT_TRUE(file_exists(output));
        EXPECT_EQ(read_file(output), row.output);
    } else {
        EXPECT_FALSE(file_exists(output));
    }
}

// In the refusal row, read meets the end of /dev/null at once, so the script exits with 1. In the
// last row, mv puts another file under the name, after a second in which the converter can see the
// first one.
INSTANTIATE_TEST_SUITE_P(
    Programs, ConverterOutput,
    testing::Values(
        // What ffmpeg does when the output is there: asks, and stays deaf to SIGTERM while it waits.
        ownership_case{"stop_keeps_an_output_that_was_there", "the user's song",
                       "trap '' TERM\n: > \"$1.running\"\nread answer\nexec sleep 30\n", true, "the user's song"},
        ownership_case{"refusal_keeps_an_output_that_was_there", "the user's song",
                       "if read answer && [ \"$answer\" = y ]; then echo converted > \"$2\"; exit 0; fi\nexit 1\n",
                       false, "the user's song"},
        ownership_case{"failure_removes_what_it_made", nullptr, "echo partial > \"$2\"\nexit 1\n", false, nullptr},
        ownership_case{"success_keeps_what_it_made", nullptr, "echo converted > \"$2\"\n", false, "converted\n"},
        ownership_case{"reads_nothing_but_dev_null", nullptr, "readlink /proc/self/fd/0 > \"$2\"\n", false,
                       "/dev/null\n"},
        // Someone else's file under the name is not what this run saw appear.
        ownership_case{"stop_keeps_a_file_that_took_the_name", nullptr,
                       "echo partial > \"$2\"\nsleep 1\necho other > \"$2.new\"\nmv \"$2.new\" \"$2\"\n"
                       ": > \"$1.running\"\nexec sleep 30\n",
                       true, "other\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
