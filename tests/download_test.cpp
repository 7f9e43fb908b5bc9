/*
 * Downloads from the fake file server into temporary folders and compares three things afterwards:
 * the worker's state and failure text, its byte counters, and the complete listing of the folder.
 * Most tests go through fetch, which returns those results as one download_result; tests that need
 * a live worker build an fdownload, start it and poll state() until it is no longer running. They
 * share the server behind files, and its request log grows from test to test, so a test that
 * counts requests clears the log or remembers where its own part begins. Transfer faults are
 * chosen by URL and show up as a failed state, while an unusable target name makes the constructor
 * throw.
 */
#include "download/download.h"
#include "failure/failure_reason.h"
#include "system/service_config.h"

#include "canned_services.h"
#include "closed_port.h"
#include "fake_server.h"
#include "download_support.h"
#include "read_only_mount.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

using namespace klipsa;
using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

// Set while the program's globals are initialised, so it can be used in any test body and in the
// helpers below.
fake::server* const files = &file_server();

// The size travels in the query and the name in the path, so a test can recognise its own request
// in the shared log: video_url(10, "agent") asks for /files/agent.flv?size=10.
std::string video_url(uint64_t size, const std::string& name = "clip") {
    return files->url("/files/" + name + ".flv?size=" + std::to_string(size));
}

// Returns the kernel's high-water mark of resident memory, in kilobytes. The mark does not fall
// when memory is freed, so the difference of two readings is how far the peak was raised in
// between.
long peak_memory_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // std::stol skips the blanks after the colon and stops at the unit, so the rest of the line
    // needs no parsing.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    // No such line was found. The caller asserts a value above 0 before it relies on the reading.
    return -1;
}

}  // namespace

struct size_case {
    uint64_t size;
    // Whole kilobytes, rounded down: 1023 bytes give 0, 1536 give 1, and 3 * 1024 * 1024 + 123
    // give 3072.
    long long kb;
};

// GoogleTest finds this overload by argument type and uses it in messages; without it a failing
// row would be printed as raw bytes.
void PrintTo(const size_case& row, std::ostream* out) { *out << row.size << " bytes"; }

class CompleteFile : public testing::TestWithParam<size_case> {};

// The empty file is a case like the others: it must end as finished, with a file on disk and both
// counters at 0.
TEST_P(CompleteFile, IsByteIdenticalAndCounted) {
    temp_dir folder;
    const uint64_t size = GetParam().size;
    const download_result result = fetch(video_url(size), folder.file("video.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("video.flv"), size));
    // Listing the folder, rather than looking for the video alone, shows that the hidden file the
    // body was written to is gone as well.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"video.flv"});
    EXPECT_EQ(result.arrived, size);
    EXPECT_EQ(result.length, size);
    // Holds for the row of 0 bytes too, where arrived divided by length would be 0 / 0, so the
    // percentage cannot come from a bare division.
    EXPECT_EQ(result.percent, 100.0);
    EXPECT_EQ(result.kb, GetParam().kb);
}

// The sizes sit on both sides of the kilobyte edges, and the last one is no multiple of 1024. The
// lambda's names, such as bytes_1536, must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, CompleteFile,
                         testing::Values(size_case{0, 0}, size_case{1, 0}, size_case{1023, 0}, size_case{1024, 1},
                                         size_case{1536, 1}, size_case{3 * 1024 * 1024 + 123, 3072}),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param.size); });

TEST(Download, SendsTheUserAgent) {
    temp_dir folder;
    ASSERT_EQ(fetch(video_url(10, "agent"), folder.file("a.flv")).state, worker_state::finished);
    // A copy of the log: both iterators of the search come from one container and stay valid
    // whatever the server records meanwhile.
    const auto requests = files->requests();
    // The name "agent" is used by this test alone, so the target singles out its request among
    // those of earlier tests.
    const auto sent = std::find_if(requests.begin(), requests.end(),
                                   [](const fake::request& r) { return r.target == "/files/agent.flv?size=10"; });
    ASSERT_NE(sent, requests.end());
    EXPECT_EQ(sent->header("User-Agent"), std::string("(x)klipsa (") + build::home_page + ")");
    // A lookup by name does not tell whether the header was sent twice, so the header list itself
    // is counted.
    EXPECT_EQ(std::count_if(sent->headers.begin(), sent->headers.end(),
                            [](const auto& h) { return h.first == "User-Agent"; }),
              1);
}

class RedirectChain : public testing::TestWithParam<int> {};

TEST_P(RedirectChain, EndsInTheFileAndDropsRedirectBodies) {
    temp_dir folder;
    const int hops = GetParam();
    // Gives each chain a size of its own, 70001 for one hop and 70006 for six. The size ends the
    // path, which keeps the requests of the chains apart.
    const uint64_t size = 70000 + static_cast<uint64_t>(hops);
    const std::string end = "/" + std::to_string(size);
    // Where this test's part of the log begins; everything before it belongs to earlier tests.
    const size_t earlier_requests = files->requests().size();
    const download_result result = fetch(files->url("/hop/" + std::to_string(hops) + end), folder.file("r.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("r.flv"), size));
    // The length must be that of the file at the end of the chain, not of a redirect answer on the
    // way.
    EXPECT_EQ(result.length, size);
    const auto requests = files->requests();
    // With 3 hops, four requests must end in /70003: three that are redirected and the one that
    // brings the file. More would mean that a step was fetched twice.
    EXPECT_EQ(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(earlier_requests), requests.end(),
                            [&](const fake::request& r) {
                                // The size check has to come before the comparison: for a path
                                // shorter than the ending, the unsigned subtraction would wrap and
                                // compare would throw std::out_of_range.
                                return r.path().rfind("/hop/", 0) == 0 && r.path().size() > end.size() &&
                                       r.path().compare(r.path().size() - end.size(), end.size(), end) == 0;
                            }),
              hops + 1);
}

// 1: absolute path, 2: relative path, 3: absolute URL; longer chains mix them.
INSTANTIATE_TEST_SUITE_P(Hops, RedirectChain, testing::Values(1, 2, 3, 6),
                         [](const auto& info) { return std::to_string(info.param) + "_hops"; });

// One way a transfer can go wrong, with what the worker must report after it.
struct fault_case {
    const char* name;
    const char* target;  // nullptr: a port nobody listens on
    uint64_t arrived;    // counters left behind
    // It is 100 where no announced length was taken over, as after a refused connection, which
    // never saw a head. Otherwise it is the announced length, even if no byte followed: 5000 in
    // no_body_at_all.
    uint64_t length;
    const char* reason;  // part of failure()
};

void PrintTo(const fault_case& row, std::ostream* out) { *out << row.name; }

// The bool tells whether a file of the target's name exists before the download begins.
class Fault : public testing::TestWithParam<std::tuple<fault_case, bool>> {};

// Whatever the fault, the folder must look afterwards as it did before: the earlier copy
// untouched, or nothing at all. The nine faults with both starting points make 18 tests.
TEST_P(Fault, FailsAndKeepsTheEarlierFile) {
    const fault_case& fault = std::get<0>(GetParam());
    const bool earlier_copy = std::get<1>(GetParam());
    temp_dir folder;
    const std::string target = folder.file("video.flv");
    if (earlier_copy)
        write_file(target, "an earlier complete copy");
    const std::string url = fault.target ? files->url(fault.target) : fake::closed_port_url("/files/x.flv?size=10");

    const download_result result = fetch(url, target);

    EXPECT_EQ(result.state, worker_state::failed);
    // Only a part of the text is compared, since some of it can be libcurl's own wording.
    EXPECT_NE(result.failure.find(fault.reason), std::string::npos) << result.failure;
    EXPECT_EQ(result.arrived, fault.arrived);
    EXPECT_EQ(result.length, fault.length);
    if (earlier_copy) {
        EXPECT_EQ(read_file(target), "an earlier complete copy");
        // The listing also rules out a hidden part file left beside the earlier copy.
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"video.flv"});
    } else {
        EXPECT_TRUE(folder_entries(folder.path()).empty());
    }
}

// In the targets, size is what the head announces and sent is what really follows. The row with
// size=100000 and sent=40000 therefore leaves the counters at 40000 and 100000, and the same two
// numbers appear in its failure text.
const fault_case faults[] = {
    {"connection_refused", nullptr, 0, 100, "connect"},
    {"stall_before_headers", "/fault/stall-head", 0, 100, "too slow"},
    {"stall_mid_body", "/fault/stall-body?size=100000&sent=40000", 40000, 100000, "too slow"},
    {"body_cut_short", "/fault/cut?size=100000&sent=40000", 40000, 100000, "cut short: 40000 of 100000"},
    {"no_body_at_all", "/fault/cut?size=5000&sent=0", 0, 5000, "cut short: 0 of 5000"},
    {"no_content_length", "/fault/no-length?size=5000", 0, 100, "Content-Length"},
    {"not_found", "/files-missing/x.flv", 0, 100, "HTTP error 404"},
    {"not_found_after_redirects", "/hop/3/missing", 0, 100, "HTTP error 404"},
    {"redirect_loop", "/loop", 0, 100, "redirects"},
};

INSTANTIATE_TEST_SUITE_P(Faults, Fault, testing::Combine(testing::ValuesIn(faults), testing::Bool()),
                         [](const auto& info) {
                             // Both halves are needed for unique names: not_found_fresh and
                             // not_found_over_earlier_copy come from the same row.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_over_earlier_copy" : "_fresh");
                         });

// The head announces 3000 bytes and 5000 are sent. The 2000 extra bytes must neither reach the
// file nor count as a failure.
TEST(Download, LongerBodyThanAnnouncedKeepsTheAnnouncedLength) {
    temp_dir folder;
    const download_result result = fetch(files->url("/fault/cut?size=3000&sent=5000"), folder.file("v.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("v.flv"), 3000));
    EXPECT_EQ(result.percent, 100.0);
}

TEST(Download, ReplacesAnEarlierLongerFile) {
    temp_dir folder;
    // Longer than the new video on purpose: if the old file were overwritten in place without
    // being shortened, 8464 of its bytes would remain behind the 1536 new ones.
    write_file(folder.file("v.flv"), std::string(10000, 'o'));
    ASSERT_EQ(fetch(video_url(1536), folder.file("v.flv")).state, worker_state::finished);
    EXPECT_TRUE(holds_video(folder.file("v.flv"), 1536));
}

// A time limit may only measure how long nothing arrives. One that covered the transfer as a whole
// would end this download, which takes about three seconds, although data keeps coming.
TEST(Download, SlowSteadyTransferHasNoTotalTimeLimit) {
    temp_dir folder;
    // Ten pieces 300 ms apart: longer than the exchange limit, never a stall.
    const download_result result = fetch(files->url("/fault/slow?size=20000&gap=300"), folder.file("s.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("s.flv"), 20000));
}

// Samples both counters while the worker's thread writes them. Once a byte is counted, the real
// length must be visible, or a percentage made from the pair would be wrong.
TEST(Download, LengthIsKnownBeforeAnyByteCounts) {
    temp_dir folder;
    // 16777216 bytes, so that the transfer lasts long enough to be sampled while it runs.
    const uint64_t size = 16u << 20;
    fdownload worker(video_url(size), folder.file("big.flv"), quick_limits());
    worker.start();
    uint64_t samples = 0;
    uint64_t against_placeholder = 0;
    const bool ended = wait_until(
        [&] {
            // Read before the counters, so the pass that ends the wait still samples their final
            // values and even a very fast download is seen at least once.
            const bool over = worker.state() != worker_state::running;
            // The order of the two loads matters. If arrived is read first and is above 0, a
            // length published before it must be visible to the second load. Read the other way
            // round, an old length could meet a new arrived and raise a false alarm.
            const uint64_t arrived = worker.arived_len.load(std::memory_order_acquire);
            const uint64_t length = worker.content_len.load(std::memory_order_acquire);
            if (arrived > 0) {
                ++samples;
                // Adds 1 for each sample in which bytes were counted against a length other than
                // the real one.
                against_placeholder += length != size;
            }
            return over;
        },
        30s, 0ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(worker.state(), worker_state::finished) << worker.failure();
    // Without a single sample the next check would hold for nothing.
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(against_placeholder, 0u);
}

TEST(Download, MemoryStaysFlatForALargeFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own bookkeeping makes peak memory meaningless here";
#endif
    temp_dir folder;
    // 96 MiB, four times the growth allowed below, so a body collected in memory would stand out.
    const uint64_t size = 96u << 20;
    const long before = peak_memory_kb();
    ASSERT_GT(before, 0);
    const download_result result = fetch(video_url(size), folder.file("large.flv"));
    // Read before holds_video runs, so that the memory used to check the file is not charged to
    // the download.
    const long after = peak_memory_kb();
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_LT(after - before, 24 * 1024) << "peak memory grew by " << after - before << " KB";
    EXPECT_TRUE(holds_video(folder.file("large.flv"), size));
}

TEST(Download, RelativeNameIsInTheWorkingDirectory) {
    temp_dir folder;
    {
        // The inner block confines the changed working directory to the download; the check after
        // it goes by the folder's own path.
        working_directory inside(folder.path());
        ASSERT_EQ(fetch(video_url(2048), "bare.flv").state, worker_state::finished);
    }
    EXPECT_TRUE(holds_video(folder.file("bare.flv"), 2048));
}

// The folder is the one of the moment the worker was made: a flow that changes
// the working directory meanwhile must not strand the body.
TEST(Download, RelativeNameStaysInTheFolderOfConstruction) {
    temp_dir folder;
    temp_dir elsewhere;
    // Held in an optional so that the test can leave this directory by hand, between making the
    // worker and starting it.
    std::optional<working_directory> inside(std::in_place, folder.path());
    fdownload worker(files->url("/fault/slow?size=20000&gap=50"), "kept.flv", quick_limits());
    // The first guard ends before the second one begins, so that at the start the current
    // directory is neither the folder of construction nor a nested change of it.
    inside.reset();
    working_directory moved(elsewhere.path());
    worker.start();
    ASSERT_TRUE(wait_until([&] { return worker.state() != worker_state::running; }, 30s));
    ASSERT_EQ(worker.state(), worker_state::finished) << worker.failure();
    EXPECT_TRUE(holds_video(folder.file("kept.flv"), 20000));
    // Nothing may turn up in the directory that was current while the body arrived, not even a
    // part file.
    EXPECT_TRUE(folder_entries(elsewhere.path()).empty());
}

// On POSIX, replacing a file by rename needs write permission for the folder, not for the file.
// The target's own mode therefore has to be looked at separately, and the constructor does so
// before anything is transferred.
TEST(Download, AReadOnlyVideoIsNotReplaced) {
    temp_dir folder;
    const std::string target = folder.file("mine.flv");
    write_file(target, "the user's own copy");
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    // try and catch instead of EXPECT_THROW, because the message is examined too. ADD_FAILURE
    // reports the case in which nothing is thrown.
    try {
        fdownload worker(video_url(10), target);
        ADD_FAILURE() << "construction did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos) << error.what();
    }
    EXPECT_EQ(read_file(target), "the user's own copy");
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"mine.flv"});
}

// The final check and the download must send the same bytes for the same link.
TEST(Download, BlanksAndControlBytesInTheLinkAreEscaped) {
    temp_dir folder;
    // The route is registered in the escaped form, because the server is to match the path as it
    // arrives on the wire.
    files->on("/odd%20name/*", [](const fake::request&, fake::reply_channel& channel) {
        channel.answer(200, "OK", {{"Content-Length", "3"}}, "abc");
    });
    // The link holds a blank, a tab and a line end. Sent as it stands, the line end would close
    // the request line, and the text after it would be read as a header.
    const download_result result =
        fetch(files->url("/odd name/a\tb\r\nX-Injected: 1.flv"), folder.file("odd.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    const auto requests = files->requests();
    const auto sent = std::find_if(requests.begin(), requests.end(), [](const fake::request& r) {
        return r.target.rfind("/odd%20name/", 0) == 0;
    });
    ASSERT_NE(sent, requests.end());
    // The tab becomes %09, the line end %0D%0A and each blank %20, while the colon may stay as it
    // is.
    EXPECT_EQ(sent->target, "/odd%20name/a%09b%0D%0AX-Injected:%201.flv");
    EXPECT_EQ(sent->header("X-Injected"), "");
}

TEST(Download, LongTitleStillFits) {
    temp_dir folder;
    // 251 letters and the extension make 255 bytes, the longest name common Linux file systems
    // accept. The hidden file beside the target therefore cannot simply be this name with
    // something added.
    const std::string name = std::string(251, 't') + ".flv";
    const download_result result = fetch(video_url(5000), folder.file(name));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file(name), 5000));
}

TEST(Download, FileGetsTheUsualPermissions) {
    temp_dir folder;
    // umask can only be read by setting it, so the old value is put back at once. With a mask of
    // 022 the file must come out as 0644.
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(fetch(video_url(100), folder.file("p.flv")).state, worker_state::finished);
    struct stat st {};
    ASSERT_EQ(stat(folder.file("p.flv").c_str(), &st), 0);
    // The mask 0777 removes the bits for the file type. A file made by mkstemp, for example, would
    // show 0600 here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Download, WorkerNeverStartedLeavesTheFolderAsItWas) {
    temp_dir folder;
    write_file(folder.file("old.flv"), "earlier");
    {
        // Making a worker already creates its hidden file, so the folder holds old.flv and two
        // hidden files before either is started.
        fdownload fresh(video_url(10), folder.file("new.flv"));
        fdownload over(video_url(10), folder.file("old.flv"));
        // Each worker writes into a hidden file of its own beside the target.
        EXPECT_EQ(folder_entries(folder.path()).size(), 3u);
    }
    // Both workers are destroyed by now. Their hidden files went with them, and new.flv never came
    // into being.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"old.flv"});
    EXPECT_EQ(read_file(folder.file("old.flv")), "earlier");
}

// A worker claims its target when it is constructed, not when it is started: the second is refused
// although the first is still idle.
TEST(Download, TheSameVideoIsNotDownloadedTwiceAtOnce) {
    temp_dir folder;
    fdownload first(video_url(5000), folder.file("twice.flv"), quick_limits(), quick_options());
    try {
        fdownload second(video_url(5000), folder.file("twice.flv"), quick_limits(), quick_options());
        ADD_FAILURE() << "the second worker was made";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("is being downloaded already"), std::string::npos) << error.what();
    }
    // Started only after the refusal, to show that the failed constructor took neither the hidden
    // file nor the claim away from the first worker.
    first.start();
    ASSERT_TRUE(wait_until([&] { return first.state() != worker_state::running; }, 20s));
    EXPECT_EQ(first.state(), worker_state::finished) << first.failure();
    EXPECT_TRUE(holds_video(folder.file("twice.flv"), 5000));
}

struct bad_name_case {
    const char* name;
    // A std::string, because one row builds its name at run time; a const char* into that
    // temporary would dangle once the table is made.
    std::string file;  // inside the test folder, which holds a folder "sub"
    const char* reason;
};

void PrintTo(const bad_name_case& row, std::ostream* out) { *out << row.name; }

class BadName : public testing::TestWithParam<bad_name_case> {};

TEST_P(BadName, FailsAtConstruction) {
    temp_dir folder;
    // Two rows need a folder where the video should go, and for the others it shows that the
    // failure leaves existing entries alone.
    std::filesystem::create_directory(folder.file("sub"));
    try {
        fdownload worker(video_url(10), folder.file(GetParam().file));
        ADD_FAILURE() << "construction did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos) << error.what();
    }
    // A constructor that throws gets no destructor call, so it has to remove whatever it had
    // created by then.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(folder_entries(folder.file("sub")).empty());
}

// The reasons are the system's own error texts. The long name has 304 bytes, above the usual limit
// of 255, and "sub/" differs from "sub" in that no file name follows the last slash.
INSTANTIATE_TEST_SUITE_P(Names, BadName,
                         testing::Values(bad_name_case{"missing_folder", "no-such-folder/v.flv", "No such file or directory"},
                                         bad_name_case{"name_too_long", std::string(300, 'n') + ".flv", "File name too long"},
                                         bad_name_case{"name_is_a_folder", "sub", "Is a directory"},
                                         bad_name_case{"folder_ends_the_name", "sub/", "Is a directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Download, EmptyNameFailsAtConstruction) {
    // Passed directly, not through folder.file as in the table above, so the constructor sees a
    // name that is really empty.
    EXPECT_THROW(fdownload(video_url(10), ""), std::runtime_error);
}

namespace {

// The window names the server that could not be reached: the link's.
TEST(DownloadFailure, AConnectionFaultTellsTheLinksHost) {
    temp_dir folder;
    // Built here instead of through fetch, because the structured value from why() is checked and
    // not only its text.
    fdownload worker(fake::closed_port_url("/files/x.flv?size=10"), folder.file("x.flv"), quick_limits(),
                     quick_options());
    worker.start();
    ASSERT_TRUE(wait_until([&] { return worker.state() != worker_state::running; }, 20s));
    EXPECT_EQ(worker.why().what, failure_kind::connect);
    // The host alone, without the port that the link also carries, and the sentence below is made
    // from it.
    EXPECT_EQ(worker.why().host, "127.0.0.1");
    EXPECT_EQ(failure_reason(worker.why()), "Could not reach 127.0.0.1: no connection");
}

// A line that starts with a blank continues the field before it, as libcurl reads it: the file is what libcurl
// brings, not the first 100 bytes of it.
TEST(Download, AFoldedHeaderLineIsNoFieldOfItsOwn) {
    temp_dir folder;
    const download_result result = fetch(files->url("/fault/folded?sent=200"), folder.file("f.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_EQ(result.length, 200u);
    EXPECT_TRUE(holds_video(folder.file("f.flv"), 200));
}

struct invalid_head_case {
    const char* name;
    const char* path;
};
void PrintTo(const invalid_head_case& row, std::ostream* out) { *out << row.name; }

// A head whose length libcurl reads otherwise than it says is retried like any failed answer, then fails.
class InvalidHead : public testing::TestWithParam<invalid_head_case> {};

// Counts attempts as well as the outcome: the first request plus one for each retry allowed by
// quick_options().
TEST_P(InvalidHead, IsRetriedAndNeverSaved) {
    temp_dir folder;
    // The log must begin empty, because the count below takes in every request for the path,
    // including those of earlier tests.
    files->clear_requests();
    const download_result result = fetch(files->url(GetParam().path), folder.file("i.flv"));
    EXPECT_EQ(result.state, worker_state::failed);
    EXPECT_EQ(result.failure, "The server's answer has an invalid head");
    const auto requests = files->requests();
    // The log is compared by path alone, so the query is cut off: /fault/two-lengths?sent=200
    // becomes /fault/two-lengths.
    const std::string path = std::string(GetParam().path).substr(0, std::string(GetParam().path).find('?'));
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const fake::request& r) { return r.path() == path; }),
              quick_options().retries + 1);
    EXPECT_TRUE(folder_entries(folder.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Heads, InvalidHead,
                         testing::Values(invalid_head_case{"lengths_disagree", "/fault/two-lengths?sent=200"},
                                         invalid_head_case{"fold_after_the_status_line",
                                                           "/fault/folded-first?sent=200"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Download, AHeaderLineTooLongIsTheServersFault) {
    temp_dir folder;
    fdownload worker(files->url("/fault/long-header?sent=200"), folder.file("l.flv"), quick_limits(), quick_options());
    worker.start();
    ASSERT_TRUE(wait_until([&] { return worker.state() != worker_state::running; }, 30s));
    EXPECT_EQ(worker.state(), worker_state::failed);
    // The kind is checked besides the text, since code that decides by kind would not notice a
    // wrong one that reads the same.
    EXPECT_EQ(worker.why().what, failure_kind::header_too_long);
    EXPECT_EQ(worker.failure(), "The server's answer has a header line too long");
    EXPECT_EQ(failure_reason(worker.why()), "The server's answer has a header line too long");
}

struct huge_length_case {
    const char* name;
    // Kept as text, because the same digits go into the URL and must come back unchanged in the
    // message.
    const char* length;
};
void PrintTo(const huge_length_case& row, std::ostream* out) { *out << row.name; }

// No file holds 2^63 bytes: the server is told to be wrong, not the user's disk.
class ImpossibleLength : public testing::TestWithParam<huge_length_case> {};

TEST_P(ImpossibleLength, IsRefusedAsTheServers) {
    temp_dir folder;
    const std::string length = GetParam().length;
    const download_result result = fetch(files->url("/fault/huge-length?length=" + length), folder.file("h.flv"));
    EXPECT_EQ(result.state, worker_state::failed);
    // The whole sentence is compared. Had the length passed through a signed 64-bit number,
    // 9223372036854775808 would appear here as a negative one.
    EXPECT_EQ(result.failure, "The server announced " + length + " bytes, more than a file here can hold");
    EXPECT_TRUE(folder_entries(folder.path()).empty());
}

// The first length is one above the largest signed 64-bit number, the second is that number itself
// and the third is larger still with the same 19 digits. All of them fit an unsigned 64-bit
// number, so it is not parsing that refuses them.
INSTANTIATE_TEST_SUITE_P(Lengths, ImpossibleLength,
                         testing::Values(huge_length_case{"two_to_the_63", "9223372036854775808"},
                                         huge_length_case{"largest_offset", "9223372036854775807"},
                                         huge_length_case{"largest_19_digits", "9999999999999999999"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ext4 holds at most 16 TiB in one file: a length of 2^60 is more than that file system can hold.
TEST(Download, ALengthPastTheFileSystemsIsTheServers) {
    temp_dir folder;
    // 1152921504606846976 bytes, which an off_t can express; here the limit comes from the file
    // system and not from the number type.
    const uint64_t length = uint64_t{1} << 60;
    {
        const std::string probe = folder.file("probe");
        // truncate does not create a file, so one must exist first. The temporary stream is closed
        // at the end of this statement.
        std::ofstream(probe).put('x');
        // Lengthening a file this way leaves a hole and writes no data, so the limit can be tried
        // without using the disk. If the file system accepts the length, the refusal checked below
        // cannot be expected.
        const bool holds = truncate(probe.c_str(), static_cast<off_t>(length)) == 0;
        // Removed before the test can skip, and before the folder is expected to be empty.
        unlink(probe.c_str());
        if (holds)
            GTEST_SKIP() << "this file system holds a file of 2^60 bytes";
    }
    const download_result result =
        fetch(files->url("/fault/huge-length?length=" + std::to_string(length)), folder.file("h.flv"));
    EXPECT_EQ(result.state, worker_state::failed);
    EXPECT_EQ(result.failure, "The server announced " + std::to_string(length) + " bytes, more than a file here can hold");
    EXPECT_TRUE(folder_entries(folder.path()).empty());
}

// The reason is the folder's, found by the check that failed, and said once.
TEST(Download, AReadOnlyFolderIsNamedWithItsOwnReason) {
    temp_dir folder;
    // Stays at its default if the constructor throws nothing, and the check of the kind below then
    // fails.
    failure_value why;
    // The text returned is empty when the folder could be made read-only; otherwise it says why
    // not, and the test is skipped.
    const std::string problem = with_read_only_folder(folder.path(), [&] {
        try {
            fdownload worker(video_url(10), folder.file("r.flv"), quick_limits(), quick_options());
        } catch (const failed_step& failed) {
            // Copied out, because the exception ends with its handler and the checks come after
            // the folder is writable again.
            why = failed.why;
        }
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(why.what, failure_kind::folder_not_writable);
    // EROFS and not EACCES: the cause is the file system, not the folder's permission bits. The
    // short reason below depends on that difference.
    EXPECT_EQ(why.error, EROFS);
    EXPECT_EQ(failure_words(why), "Cannot write to " + folder.path() + ": Read-only file system");
    EXPECT_EQ(failure_reason(why), "The download folder is read-only");
}

}  // namespace
