// The download on real networks: answers cut short, busy servers, files
// that change, servers without ranges, a stop, and a process killed part-way.
#include "download/download.h"
#include "files/part_file.h"

#include "canned_services.h"
#include "closed_port.h"
#include "download_support.h"
#include "small_disk.h"
#include "fake_server.h"
#include "test_helpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

extern char** environ;

using namespace klipsa;
using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

fake::server* const files = &file_server();

constexpr uint64_t mib = 1u << 20;

// Starts from the quick test options and sets the connections and retries that each test depends
// on.
download_options with_connections(int connections, int retries = 2) {
    download_options options = quick_options();
    options.connections = connections;
    options.retries = retries;
    return options;
}

// Leaves a resumable part of `url` behind: a download stopped once `bytes` have come.
testing::AssertionResult stop_part_way(const std::string& url, const std::string& target, uint64_t bytes) {
    // One connection makes the part a single run of bytes from the start. Callers slow the server
    // with a rate, so that the stop arrives before the file is complete.
    fdownload worker(url, target, quick_limits(), with_connections(1));
    worker.start();
    const bool came = wait_until([&] { return worker.arived_len.load() >= bytes; }, 20s);
    // Asked even when the bytes never came, so that the worker winds down before any failure is
    // returned.
    worker.request_stop();
    if (!wait_until([&] { return worker.state() != worker_state::running; }, 10s))
        return testing::AssertionFailure() << "the stop was not obeyed";
    // A download that finished or failed by itself leaves no part of the wanted kind, so the
    // caller must not go on as if it had one.
    if (!came || worker.state() != worker_state::stopped)
        return testing::AssertionFailure() << "ended before the stop: " << worker.failure();
    return testing::AssertionSuccess();
}

}  // namespace

// The faults are appended to the URL and tell the test server how to misbehave; the retries are
// those allowed beyond the first attempt.
struct cut_case {
    const char* name;
    uint64_t size;
    const char* faults;
    int connections;
    int retries;
};

void PrintTo(const cut_case& row, std::ostream* out) { *out << row.name; }

class CutAnswers : public testing::TestWithParam<cut_case> {};

TEST_P(CutAnswers, AreContinuedWithoutFetchingTheFileTwice) {
    const cut_case& c = GetParam();
    temp_dir folder;
    const std::string name = std::string("cut-") + c.name;
    const download_result result =
        fetch(ranged_url(name, c.size, c.faults), folder.file("v.flv"), with_connections(c.connections, c.retries));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("v.flv"), c.size));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"v.flv"});
    // Arrived counts the bytes of the file that are in place, not the traffic, so it must equal
    // the size even after several attempts.
    EXPECT_EQ(result.arrived, c.size);
    EXPECT_EQ(result.length, c.size);
    EXPECT_LE(fetched(name), c.size + c.size / 10) << "bytes sent for a file of " << c.size;
    const auto requests = requests_for(name);
    ASSERT_GE(requests.size(), 2u);
    // Starts at the second request, because the first one has no entity tag to send yet. Later
    // ones must ask for a range and tie it to the tag seen, which here has the form
    // "cut-NAME-v1-SIZE" in quotes.
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].header("Range"), "") << requests[i].head;
        EXPECT_EQ(requests[i].header("If-Range"), "\"" + name + "-v1-" + std::to_string(c.size) + "\"");
    }
}

// In the first row 1048576 bytes in answers of 100000 take at least eleven requests, far more than
// the two retries allow, so the row passes only if progress costs no retry.
INSTANTIATE_TEST_SUITE_P(
    Faults, CutAnswers,
    testing::Values(cut_case{"every_100k_one_connection", 1 * mib, "&cut=100000", 1, 2},
                    cut_case{"every_1m_four_connections", 12 * mib, "&cut=1048576", 4, 2},
                    // Each attempt brings new bytes, so no retry is spent and none is needed.
                    cut_case{"no_retries_left_still_finishes", 600000, "&cut=100000", 1, 0},
                    cut_case{"stalls_mid_answer", 300000, "&stall_after=100000&cut_first=2", 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Download, AFileChangedBetweenAttemptsIsStartedOverNeverSpliced) {
    temp_dir folder;
    const uint64_t size = 300000;
    // The first answer stops after 100000 bytes of version 1, and the file is version 2 from then
    // on. Continuing at byte 100000 would join the two, so the content is checked as version 2
    // from its first byte.
    const download_result result =
        fetch(ranged_url("changed", size, "&cut=100000&cut_first=1&change_after=1"), folder.file("c.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("c.flv"), size, 2));
    // The 100000 bytes of the old version must be taken off the count when the download starts
    // over; otherwise this would be 400000.
    EXPECT_EQ(result.arrived, size);
}

TEST(Download, AServerWithoutRangesGetsOneConnection) {
    temp_dir folder;
    // Large enough to be shared among connections elsewhere in these tests, so the single request
    // is owed to the missing ranges and not to the size.
    const uint64_t size = 12 * mib;
    const download_result result = fetch(ranged_url("noranges", size, "&noranges=1"), folder.file("n.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("n.flv"), size));
    EXPECT_EQ(requests_for("noranges").size(), 1u);
}

TEST(Download, AServerWithoutRangesIsStartedOverAfterACut) {
    temp_dir folder;
    const uint64_t size = 300000;
    const download_result result =
        fetch(ranged_url("noranges-cut", size, "&noranges=1&cut=100000&cut_first=1"), folder.file("n.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("n.flv"), size));
    const auto requests = requests_for("noranges-cut");
    ASSERT_EQ(requests.size(), 2u);
    // The first answer has already shown that ranges are not served, so the second request asks
    // for the whole file without a Range header.
    EXPECT_EQ(requests[1].header("Range"), "");
}

// The total size is unknown until the first answer, so one request for a 4 MiB piece goes out
// first, bytes 0 to 4194303 inclusive, and the other connections share the rest once it is known.
TEST(Download, ALargeFileIsFetchedOverSeveralRanges) {
    temp_dir folder;
    const uint64_t size = 16 * mib;
    const download_result result = fetch(ranged_url("parallel", size), folder.file("p.flv"), with_connections(4));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("p.flv"), size));
    const auto requests = requests_for("parallel");
    EXPECT_GE(requests.size(), 4u);
    // The first asks for the first piece only, so nothing is fetched twice.
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-4194303");
    EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const auto& r) { return !r.header("Range").empty(); }));
    // Only what was under way when a connection gave half its piece away comes twice. How much that is
    // follows the socket buffers, which the kernel sizes by the machine's load: up to 1.31 times the file
    // was seen on a busy machine, hence the bound.
    EXPECT_LE(fetched("parallel"), size + size / 2);
    for (const auto& r : requests)
        EXPECT_EQ(r.header("User-Agent").rfind("(x)klipsa (", 0), 0u) << r.head;
}

TEST(Download, OneConnectionWhenParallelIsOff) {
    temp_dir folder;
    const uint64_t size = 16 * mib;
    ASSERT_EQ(fetch(ranged_url("serial", size), folder.file("s.flv"), with_connections(1)).state,
              worker_state::finished);
    // The same 16 MiB that the parallel test splits must come in one request here.
    EXPECT_EQ(requests_for("serial").size(), 1u);
}

struct status_case {
    int status;
    bool retried;
};

void PrintTo(const status_case& row, std::ostream* out) { *out << row.status; }

class BusyServer : public testing::TestWithParam<status_case> {};

// The server answers the first request with the status and later ones normally. A retried status
// therefore takes two requests and finishes, while a final one takes a single request, reports the
// status and leaves no part behind.
TEST_P(BusyServer, IsRetriedOnlyForTransientStatuses) {
    temp_dir folder;
    const std::string name = "status-" + std::to_string(GetParam().status);
    const std::string faults = "&busy=1&status=" + std::to_string(GetParam().status);
    const download_result result = fetch(ranged_url(name, 5000, faults), folder.file("b.flv"));
    if (GetParam().retried) {
        ASSERT_EQ(result.state, worker_state::finished) << result.failure;
        EXPECT_TRUE(holds_video(folder.file("b.flv"), 5000));
        EXPECT_EQ(requests_for(name).size(), 2u);
    } else {
        EXPECT_EQ(result.state, worker_state::failed);
        EXPECT_EQ(result.failure, "HTTP error " + std::to_string(GetParam().status));
        EXPECT_EQ(requests_for(name).size(), 1u);
        EXPECT_TRUE(folder_entries(folder.path()).empty());
    }
}

// The generator prefixes the number because GoogleTest allows only letters, digits and underscores
// in these names, and a word reads better in a filter than a bare number.
INSTANTIATE_TEST_SUITE_P(Statuses, BusyServer,
                         testing::Values(status_case{403, false}, status_case{404, false}, status_case{410, false},
                                         status_case{416, false}, status_case{408, true}, status_case{429, true},
                                         status_case{500, true}, status_case{502, true}, status_case{503, true},
                                         status_case{504, true}),
                         [](const auto& info) { return "http_" + std::to_string(info.param.status); });

TEST(Download, RetryAfterIsHonouredAndTheWaitIsPublished) {
    temp_dir folder;
    fdownload worker(ranged_url("retry-after", 5000, "&busy=1&status=429&retry_after=2"), folder.file("r.flv"),
                     quick_limits(), quick_options());
    worker.start();
    int64_t longest_wait_ms = 0;
    int attempt_while_waiting = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // The end of the wait in milliseconds on the steady clock, or 0 when nothing is being
            // waited for, so 0 must be left out of the difference below.
            const int64_t at = worker.retry_at();
            if (at != 0) {
                const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count();
                longest_wait_ms = std::max(longest_wait_ms, at - now);
                // Already the number of the attempt to come, hence 2 during the first wait.
                attempt_while_waiting = worker.attempt();
            }
            return worker.state() != worker_state::running;
        },
        20s, 1ms));
    ASSERT_EQ(worker.state(), worker_state::finished) << worker.failure();
    // The server asks for 2 seconds, so no wait may look longer than 2000 ms. The lower bound
    // leaves half a second for a poll that comes late on a busy machine, yet is far above the
    // usual short test wait.
    EXPECT_GT(longest_wait_ms, 1500);
    EXPECT_LE(longest_wait_ms, 2000);
    EXPECT_EQ(attempt_while_waiting, 2);
    EXPECT_EQ(worker.retry_at(), 0);
}

TEST(Download, ExhaustedRetriesFailWithTheLastReason) {
    temp_dir folder;
    const download_result result =
        fetch(ranged_url("always-busy", 5000, "&busy=100&status=503"), folder.file("a.flv"), with_connections(1, 2));
    EXPECT_EQ(result.state, worker_state::failed);
    EXPECT_EQ(result.failure, "HTTP error 503");
    // One first attempt plus two retries; the server would go on refusing for a hundred requests.
    EXPECT_EQ(requests_for("always-busy").size(), 3u);
}

// The disk is full after 1 MiB: a local write error is not retried.
TEST(Download, AFullDiskFailsAtOnce) {
    temp_dir folder;
    download_result result;
    // The disk has room for about 1.5 MiB of the 4 MiB file, so writing fails part-way while the
    // server is still sending.
    const std::string problem = with_small_disk(folder.path(), mib + mib / 2, [&] {
        result = fetch(ranged_url("full-disk", 4 * mib), folder.file("f.flv"), with_connections(1));
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(result.state, worker_state::failed);
    EXPECT_NE(result.failure.find("No space left on device"), std::string::npos) << result.failure;
    EXPECT_EQ(requests_for("full-disk").size(), 1u);
}

TEST(Download, AStopIsObeyedAtOnceAndTheNextDownloadContinues) {
    temp_dir folder;
    const uint64_t size = 2 * mib;
    // At 512 KiB a second the 2 MiB take about four seconds, which leaves plenty of time to stop
    // after 300000 bytes.
    const std::string url = ranged_url("stopped", size, "&rate=524288");
    {
        fdownload worker(url, folder.file("s.flv"), quick_limits(), with_connections(1));
        worker.start();
        ASSERT_TRUE(wait_until([&] { return worker.arived_len.load() >= 300000; }, 20s));
        worker.request_stop();
        // Two waits on the same condition: the first measures promptness and lets the test go on,
        // the second ends it if the worker does not stop at all.
        EXPECT_TRUE(wait_until([&] { return worker.state() != worker_state::running; }, 1s))
            << "the stop took longer than a second";
        ASSERT_TRUE(wait_until([&] { return worker.state() != worker_state::running; }, 10s));
        EXPECT_EQ(worker.state(), worker_state::stopped);
        EXPECT_EQ(worker.failure(), "Download stopped");
    }
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"s.flv.part"});
    // Taken once the first run's sending has settled, so that the later difference holds the bytes
    // of the second run alone.
    const uint64_t first_run = settled_fetched("stopped");
    const download_result result = fetch(url, folder.file("s.flv"), with_connections(1));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("s.flv"), size));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"s.flv"});
    const auto requests = requests_for("stopped");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("If-Range"), "\"stopped-v1-" + std::to_string(size) + "\"");
    // With 2097152 bytes in all and at least 300000 already there, the second run may fetch up to
    // 1797152, plus 64 KiB of slack.
    EXPECT_LE(fetched("stopped") - first_run, size - 300000 + 64 * 1024) << "the second run fetched bytes again";
}

TEST(Download, APartStaysWhileItsServerCannotBeReached) {
    temp_dir folder;
    const uint64_t size = 2 * mib;
    const std::string url = ranged_url("unreachable", size, "&rate=524288");
    ASSERT_TRUE(stop_part_way(url, folder.file("u.flv"), 300000));
    // The whole part file is kept for comparison, its recorded state included, so even a rewritten
    // record would be noticed.
    const std::string state_before = read_file(folder.file("u.flv.part"));
    // The address differs but the target is the same, so the worker finds the existing part and
    // fails before any server could confirm or refute it.
    const download_result down = fetch(fake::closed_port_url("/ranged/unreachable"), folder.file("u.flv"));
    EXPECT_EQ(down.state, worker_state::failed);
    ASSERT_EQ(folder_entries(folder.path()), std::vector<std::string>{"u.flv.part"});
    EXPECT_EQ(read_file(folder.file("u.flv.part")), state_before);
    const download_result result = fetch(url, folder.file("u.flv"), with_connections(1));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("u.flv"), size));
    // A range that starts at byte 0 would mean that the part was thrown away and the file fetched
    // anew.
    EXPECT_NE(requests_for("unreachable").back().header("Range").rfind("bytes=0-", 0), 0u);
}

TEST(Download, APartOfAFileThatShrankSinceIsStartedOver) {
    temp_dir folder;
    // At least 300000 bytes are in the part, three times the length of the file that replaces it,
    // so any range asked for would begin past its end.
    ASSERT_TRUE(stop_part_way(ranged_url("shrank", 2 * mib, "&rate=524288"), folder.file("s.flv"), 300000));
    // The same name now holds a file shorter than what is already there.
    const download_result result = fetch(ranged_url("shrank", 100000), folder.file("s.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("s.flv"), 100000));
}

TEST(Download, APartOfAFileThatChangedSinceIsStartedOver) {
    temp_dir folder;
    const uint64_t size = 2 * mib;
    // The server counts requests by name across both downloads: the first run's single request
    // gets version 1 and the second run's gets version 2.
    const std::string url = ranged_url("changed-since", size, "&rate=524288&change_after=1");
    ASSERT_TRUE(stop_part_way(url, folder.file("c.flv"), 200000));
    ASSERT_EQ(folder_entries(folder.path()), std::vector<std::string>{"c.flv.part"});
    // Without the rate, since this run is meant to finish; the name and the change are the same,
    // so the part belongs to the same file.
    const download_result result = fetch(ranged_url("changed-since", size, "&change_after=1"), folder.file("c.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("c.flv"), size, 2));
}

struct waiting_resume_case {
    const char* name;
    std::chrono::milliseconds checkpoint_interval;
    // Each retry waits twice as long as the one before, from 20 ms.
    int busy_answers;
    bool without_sync;  // the state is recorded, not checkpointed, which takes a boot id
};

void PrintTo(const waiting_resume_case& row, std::ostream* out) { *out << row.name; }

class AResumeKeptWaiting : public testing::TestWithParam<waiting_resume_case> {};

// Until the server confirms the part, its state is the one found: neither a checkpoint nor a record is written.
TEST_P(AResumeKeptWaiting, LeavesTheBodyAsItWas) {
    const waiting_resume_case& row = GetParam();
    // Without a boot id nothing can tell whether unsynced data survived a restart, so that kind of
    // record does not exist and the row would prove nothing.
    if (row.without_sync && system_calls().boot_id.empty())
        GTEST_SKIP() << "this system tells no boot id, so no state is recorded without a sync";
    temp_dir folder;
    const uint64_t size = 2 * mib;
    const std::string name = std::string("kept-waiting-") + row.name;
    ASSERT_TRUE(stop_part_way(ranged_url(name, size, "&rate=524288"), folder.file("w.flv"), 300000));
    // The server's busy count covers every request for the name, including the one that made the
    // part. With one earlier request and two busy answers it must be 3, and the fourth request is
    // served.
    const size_t busy_until = requests_for(name).size() + static_cast<size_t>(row.busy_answers);
    // Exactly as many retries as busy answers: the last one allowed is the one that succeeds.
    download_options options = with_connections(1, row.busy_answers);
    options.checkpoint_interval = row.checkpoint_interval;
    const download_result result =
        fetch(ranged_url(name, size, "&busy=" + std::to_string(busy_until)), folder.file("w.flv"), options);
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("w.flv"), size));
    // One successful request after the busy ones shows that the part was continued straight away
    // and not begun again.
    EXPECT_EQ(requests_for(name).size(), busy_until + 1);
}

// The waits of 20 and 40 ms outlast a checkpoint interval of 10 ms; those of 20 to 160 ms, the 250 ms between records.
INSTANTIATE_TEST_SUITE_P(States, AResumeKeptWaiting,
                         testing::Values(waiting_resume_case{"checkpoint", 10ms, 2, false},
                                         waiting_resume_case{"record", 10s, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Download, AKilledDownloadIsResumedFetchingOnlyWhatWasMissing) {
    temp_dir folder;
    const uint64_t size = 4 * mib;
    const std::string url = ranged_url("killed", size, "&rate=1048576");
    const std::string target = folder.file("k.flv");
    // A separate program does the download, because killing a thread of the test would not stop
    // the writes the way the death of a process does.
    std::vector<std::string> words{KLIPSA_DOWNLOAD_CHILD, url, target, "4"};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Killed when about half has gone out, well after a few checkpoints.
    const bool halfway = wait_until([&] { return fetched("killed") >= size / 2; }, 20s);
    // SIGKILL cannot be caught, so no destructor or last checkpoint runs and the part holds just
    // what was recorded on the way.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting here makes sure that nothing writes to the part any more, and comes ahead of the
    // assertions so that a failed one leaves no child behind.
    waitpid(child, &status, 0);
    ASSERT_TRUE(halfway);
    ASSERT_TRUE(WIFSIGNALED(status));

    uint64_t recorded = 0;
    {
        // The inner block closes the part before the next download opens it.
        part_file left(target);
        ASSERT_TRUE(left.recorded().has_value());
        for (const byte_range& range : left.recorded()->done)
            recorded += range.size();
    }
    EXPECT_GT(recorded, 0u);
    const uint64_t before = settled_fetched("killed");
    const download_result result = fetch(url, target, with_connections(4));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(target, size));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"k.flv"});
    const uint64_t again = fetched("killed") - before;
    // Whatever was on record must not be fetched again. With 1.5 MiB recorded of 4, the second run
    // may fetch 2.5 MiB and the slack of 64 KiB.
    EXPECT_LE(again, size - recorded + 64 * 1024) << recorded << " bytes were recorded";
}

// The gap is half-open, from begin up to but not including end, like the ranges in the part's
// state.
struct gap_case {
    const char* name;
    uint64_t size;
    byte_range gap;  // all the part lacks
    int connections;
    const char* pace;  // the server's rate, if any
    // What may come twice: bytes under way when a connection hands half its piece over.
    uint64_t twice;
};

void PrintTo(const gap_case& row, std::ostream* out) { *out << row.name; }

class APartWithOneGap : public testing::TestWithParam<gap_case> {};

// Everything else is in the part already: only the gap is asked for, shared out when it is large.
TEST_P(APartWithOneGap, FetchesOnlyTheGap) {
    const gap_case& row = GetParam();
    temp_dir folder;
    const std::string name = std::string("one-gap-") + row.name;
    const std::string target = folder.file("g.flv");
    {
        part_file part(target);
        // The entity tag is the one the server gives for this name and size, so it confirms the
        // part and answers with ranges instead of the whole file.
        part.start_over(row.size, validator_kind::etag, "\"" + name + "-v1-" + std::to_string(row.size) + "\"");
        // missing_ranges is used the other way round: asked what is missing beside the gap, it
        // returns the pieces to fill. For 2 MiB with the gap 300000 to 1048576, these are 0 to
        // 300000 and 1048576 to 2097152.
        for (const byte_range& done : missing_ranges(row.size, {row.gap})) {
            const std::string bytes = fake::video_bytes(done.begin, done.size());
            ASSERT_EQ(part.write_at(done.begin, bytes.data(), bytes.size()), 0);
            part.mark_done(done);
        }
        // The state is on the disk before the block ends, since the download below learns of the
        // filled ranges from the file alone.
        ASSERT_EQ(part.checkpoint(), 0);
    }
    const download_result result =
        fetch(ranged_url(name, row.size, row.pace), target, with_connections(row.connections));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(target, row.size));
    const auto requests = requests_for(name);
    // The sscanf result must be 2, so a request without a Range, or with an open end, fails here.
    // The last byte of an HTTP range is inclusive and the gap's end is not, so last must stay
    // strictly below it.
    for (const fake::request& r : requests) {
        unsigned long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(r.header("Range").c_str(), "bytes=%llu-%llu", &first, &last), 2) << r.head;
        EXPECT_GE(first, row.gap.begin) << r.head;
        EXPECT_LT(last, row.gap.end) << r.head;
    }
    // The traffic may be the gap, what a hand-over can send twice, and 1 KiB for each request.
    EXPECT_LE(fetched(name), row.gap.size() + row.twice + 1024 * requests.size());
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, APartWithOneGap,
    testing::Values(gap_case{"in_the_middle", 2 * mib, {300000, mib}, 1, "", 0},
                    gap_case{"at_the_start", 2 * mib, {0, 500000}, 4, "", 0},
                    // Paced, so that the socket buffers hold little of what a hand-over leaves under way.
                    gap_case{"shared_out", 12 * mib, {mib, 9 * mib}, 4, "&rate=4194304", mib}),
    [](const auto& info) { return std::string(info.param.name); });

struct other_file_case {
    const char* name;
    uint64_t size;
    const char* faults;
    int connections;
};

void PrintTo(const other_file_case& row, std::ostream* out) { *out << row.name; }

// A server that sends a range whatever If-Range says must not splice two files.
class AnotherFile : public testing::TestWithParam<other_file_case> {};

// Here the server answers with a range even when the tag no longer matches, so the client itself
// has to compare the validator of each answer with the one it began with.
TEST_P(AnotherFile, IsStartedOverNeverSpliced) {
    const other_file_case& c = GetParam();
    temp_dir folder;
    const std::string name = std::string("other-") + c.name;
    const download_result result = fetch(ranged_url(name, c.size, std::string(c.faults) + "&ignore_if_range=1"),
                                         folder.file("o.flv"), with_connections(c.connections));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("o.flv"), c.size, 2));
    EXPECT_EQ(result.arrived, c.size);
}

// The first two rows cut the first answer, so the change shows on the next request; without an
// entity tag, the date has to reveal it. The third has no cut: the first connection sees version 1
// and the others version 2 while they run.
INSTANTIATE_TEST_SUITE_P(
    Validators, AnotherFile,
    testing::Values(other_file_case{"new_etag", 300000, "&cut=100000&cut_first=1&change_after=1", 1},
                    other_file_case{"new_date", 300000, "&cut=100000&cut_first=1&change_after=1&etag=none", 1},
                    other_file_case{"etag_changes_between_connections", 16 * mib, "&change_after=1", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A weak entity tag tells no file apart, so no date stands in for it either.
TEST(Download, AWeakEtagSendsNoValidator) {
    temp_dir folder;
    const uint64_t size = 300000;
    const download_result result =
        fetch(ranged_url("weak-etag", size, "&etag=weak&cut=100000&cut_first=1"), folder.file("w.flv"));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("w.flv"), size));
    // Every request is checked, not just the first: the second follows a cut and would carry
    // If-Range if the weak tag had been accepted as a validator.
    const auto requests = requests_for("weak-etag");
    ASSERT_GE(requests.size(), 2u);
    for (const auto& r : requests)
        EXPECT_EQ(r.header("If-Range"), "") << r.head;
}

// The count is exact, and last_ranged tells whether the final request still carried a Range
// header.
struct no_ranges_case {
    const char* name;
    uint64_t size;
    const char* faults;
    size_t requests;
    bool last_ranged;
};

void PrintTo(const no_ranges_case& row, std::ostream* out) { *out << row.name; }

// Answers to the first ranged request that mean the rest cannot be asked for in ranges.
class NoRangesAnswer : public testing::TestWithParam<no_ranges_case> {};

// Four connections are allowed in each row, so the small number of requests comes from the
// server's answer and not from the options.
TEST_P(NoRangesAnswer, FetchesTheFileInOneRequest) {
    const no_ranges_case& c = GetParam();
    temp_dir folder;
    const std::string name = std::string("no-ranges-") + c.name;
    const download_result result = fetch(ranged_url(name, c.size, c.faults), folder.file("r.flv"), with_connections(4));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("r.flv"), c.size));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"r.flv"});
    EXPECT_EQ(result.arrived, c.size);
    EXPECT_EQ(result.length, c.size);
    const auto requests = requests_for(name);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.back().header("Range").empty(), !c.last_ranged) << requests.back().head;
}

// A 200 to the first range already brings the whole file and is used as it is. A range without a
// total gives no length to share out, so the file is asked for again without a Range. For an empty
// file, a 416 means that nothing is left to fetch, and the download finishes.
INSTANTIATE_TEST_SUITE_P(
    Answers, NoRangesAnswer,
    testing::Values(no_ranges_case{"first_answer_200", 12 * mib, "&ignore_range=1", 1, true},
                    no_ranges_case{"unknown_total", 12 * mib, "&unknown_total=1", 2, false},
                    no_ranges_case{"empty_file_416", 0, "", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The third request gets the whole file instead of its piece. The other pieces must stay valid,
// and the extra traffic may not exceed one more file.
TEST(Download, AWholeAnswerAmongRangesCostsOnePieceOnly) {
    temp_dir folder;
    const uint64_t size = 16 * mib;
    const download_result result =
        fetch(ranged_url("whole-among", size, "&whole_at=3"), folder.file("w.flv"), with_connections(4));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("w.flv"), size));
    const auto requests = requests_for("whole-among");
    ASSERT_GE(requests.size(), 4u);
    // Only the very first request asks without If-Range: the download was never started over.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.header("If-Range").empty(); }),
              1);
    EXPECT_LE(fetched("whole-among"), 2 * size);
}

// Every connection meets the outage at once; each piece has its own retries.
TEST(Download, AnOutageOfAllConnectionsCostsOneRetryARound) {
    temp_dir folder;
    const uint64_t size = 16 * mib;
    // The waits double from 100 ms, so three retries span 100 + 200 + 400 = 700 ms and outlast the
    // 400 ms outage, while the first alone does not.
    download_options options = with_connections(4, 3);
    options.first_retry_wait = 100ms;
    fdownload worker(ranged_url("outage", size, "&cut=1048576&cut_first=1&outage_from=2&outage_ms=400"),
                     folder.file("o.flv"), quick_limits(), options);
    worker.start();
    int highest_attempt = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // Polled every millisecond, because the count is that of the moment and its highest
            // value may be gone by the end.
            highest_attempt = std::max(highest_attempt, worker.attempt());
            return worker.state() != worker_state::running;
        },
        30s, 1ms));
    ASSERT_EQ(worker.state(), worker_state::finished) << worker.failure();
    EXPECT_TRUE(holds_video(folder.file("o.flv"), size));
    EXPECT_GE(highest_attempt, 2);
    // One first attempt and three retries make 4. If each of the four connections added its own
    // refusal to a shared count, the number would go past that.
    EXPECT_LE(highest_attempt, 4) << "the attempt counts rounds, not answers";
}

// A server that sends at most 1 MiB per answer: the rest is asked for at once,
// so a retry wait of an hour is never waited.
TEST(Download, ACleanShortAnswerIsFollowedAtOnce) {
    temp_dir folder;
    const uint64_t size = 12 * mib;
    download_options options = with_connections(4);
    // An hour makes any wait obvious: the test would run into its 20 seconds instead of passing a
    // little late.
    options.first_retry_wait = std::chrono::hours(1);
    fdownload worker(ranged_url("short-answers", size, "&most=1048576"), folder.file("s.flv"), quick_limits(),
                     options);
    worker.start();
    int64_t waited_until = 0;
    const bool ended = wait_until(
        [&] {
            waited_until = std::max<int64_t>(waited_until, worker.retry_at());
            return worker.state() != worker_state::running;
        },
        20s, 1ms);
    // Comes ahead of the assertion so that a worker sitting in the long wait is told to end; after
    // a normal finish it changes nothing.
    worker.request_stop();
    ASSERT_TRUE(ended) << "a retry wait was waited";
    ASSERT_EQ(worker.state(), worker_state::finished) << worker.failure();
    // A published wait would have left a time here even if it had been cut short.
    EXPECT_EQ(waited_until, 0);
    EXPECT_TRUE(holds_video(folder.file("s.flv"), size));
    // 12 MiB in answers of at most 1 MiB cannot take fewer than twelve.
    EXPECT_GE(requests_for("short-answers").size(), 12u);
}

TEST(Download, TellsWhatFailedAsAValue) {
    temp_dir folder;
    fdownload refused(fake::closed_port_url("/ranged/nowhere"), folder.file("a.flv"), quick_limits(), quick_options());
    refused.start();
    ASSERT_TRUE(wait_until([&] { return refused.state() != worker_state::running; }, 20s));
    // What the code means depends on the kind: a libcurl result for a failed connection, the HTTP
    // status for a refused request.
    EXPECT_EQ(refused.why().what, failure_kind::connect);
    EXPECT_EQ(refused.why().code, CURLE_COULDNT_CONNECT);
    // For a failed connection the text is the detail itself, while an HTTP error gets its text
    // from the status.
    EXPECT_EQ(refused.failure(), refused.why().detail);

    fdownload missing(ranged_url("value-404", 5000, "&busy=1&status=404"), folder.file("b.flv"), quick_limits(),
                      quick_options());
    missing.start();
    ASSERT_TRUE(wait_until([&] { return missing.state() != worker_state::running; }, 20s));
    EXPECT_EQ(missing.why().what, failure_kind::http_status);
    EXPECT_EQ(missing.why().code, 404);
    EXPECT_EQ(missing.failure(), "HTTP error 404");
}

// The limit binds all connections together: over any stretch of 1.5 s or more at
// most 5 % above it, and the whole file no sooner than the limit allows.
TEST(Download, TheRateLimitIsHeldOverAllConnections) {
    temp_dir folder;
    const uint64_t size = 3 * mib;
    const uint64_t rate = mib;
    download_options options = with_connections(4);
    // Lowered so that a file of 3 MiB is shared among the connections at all; otherwise a single
    // one would meet the limit and the test would show nothing about sharing.
    options.parallel_from = mib;
    options.max_rate = rate;
    using sample = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
    std::vector<sample> samples;
    fdownload worker(ranged_url("limited", size), folder.file("l.flv"), quick_limits(), options);
    const auto began = std::chrono::steady_clock::now();
    worker.start();
    ASSERT_TRUE(wait_until(
        [&] {
            // Time and count are taken together every 20 ms, and the count is sampled once more in
            // the poll that sees the end.
            samples.emplace_back(std::chrono::steady_clock::now(), worker.arived_len.load());
            return worker.state() != worker_state::running;
        },
        30s, 20ms));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(worker.state(), worker_state::finished) << worker.failure();
    EXPECT_TRUE(holds_video(folder.file("l.flv"), size));
    EXPECT_GE(requests_for("limited").size(), 4u) << "the limit is shared, not met by fewer connections";
    // 3 MiB at 1 MiB a second take 3 seconds, so with the tolerance nothing under 2.85 seconds
    // passes.
    EXPECT_GE(took, 0.95 * static_cast<double>(size) / static_cast<double>(rate));
    // Compares each sample with every later one, so a burst is found wherever it lies. About 150
    // samples make some eleven thousand pairs. The later count is never the smaller one, as
    // nothing is started over here, so the unsigned difference cannot wrap.
    double worst = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j) {
            const double seconds = std::chrono::duration<double>(samples[j].first - samples[i].first).count();
            // Shorter stretches are left out, because one buffer that arrives at once looks like a
            // high rate over a few milliseconds.
            if (seconds >= 1.5)
                worst = std::max(worst, static_cast<double>(samples[j].second - samples[i].second) / seconds);
        }
    EXPECT_LE(worst, 1.05 * static_cast<double>(rate));
}

struct cut_again_case {
    const char* name;
    uint64_t size;
    const char* faults;
    int connections;
    size_t requests;  // at least
};

void PrintTo(const cut_again_case& row, std::ostream* out) { *out << row.name; }

// A cut after some bytes is asked again at once, so a retry wait of an hour is never waited.
class CutAfterBytes : public testing::TestWithParam<cut_again_case> {};

// Unlike the clean short answers above, these connections break off. The longest published wait
// must still be 0, because each cut answer has brought new bytes.
TEST_P(CutAfterBytes, IsAskedAgainAtOnce) {
    const cut_again_case& c = GetParam();
    temp_dir folder;
    const std::string name = std::string("cut-again-") + c.name;
    download_options options = with_connections(c.connections);
    options.first_retry_wait = std::chrono::hours(1);
    fdownload worker(ranged_url(name, c.size, c.faults), folder.file("c.flv"), quick_limits(), options);
    worker.start();
    int64_t waited_until = 0;
    const bool ended = wait_until(
        [&] {
            waited_until = std::max<int64_t>(waited_until, worker.retry_at());
            return worker.state() != worker_state::running;
        },
        20s, 1ms);
    worker.request_stop();
    ASSERT_TRUE(ended) << "a retry wait was waited";
    ASSERT_EQ(worker.state(), worker_state::finished) << worker.failure();
    EXPECT_EQ(waited_until, 0);
    EXPECT_TRUE(holds_video(folder.file("c.flv"), c.size));
    EXPECT_GE(requests_for(name).size(), c.requests);
}

// 1048576 bytes in cuts of 300000 make four requests: three full ones reach 900000 and the fourth
// brings the other 148576. Without a validator nothing can be continued, so the last row starts
// over and takes two.
INSTANTIATE_TEST_SUITE_P(Cuts, CutAfterBytes,
                         testing::Values(cut_again_case{"one_connection", 1 * mib, "&cut=300000", 1, 4},
                                         cut_again_case{"four_connections", 12 * mib, "&cut=1048576", 4, 12},
                                         cut_again_case{"no_validator", 300000, "&etag=none&cut=100000&cut_first=1", 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// The peak resident size in KiB of a child process that downloads `url` over `connections`.
long child_peak_kib(const std::string& url, const std::string& target, int connections) {
    // A process of its own is needed for each measurement, since a peak never falls again and the
    // test program's own would cover both downloads.
    std::vector<std::string> words{KLIPSA_DOWNLOAD_CHILD, url, target, std::to_string(connections), "2000", "all"};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage {};
    // wait4 reports the usage of this child alone, whereas getrusage for children would give the
    // largest of all those waited for so far. A child that failed gives -1, because its small peak
    // would look like a good result.
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Linux counts this field in KiB, which the limit in the test relies on.
    return usage.ru_maxrss;
}

}  // namespace

// Each connection holds its own receive and gathering buffers: sixteen of them
// stay within 4 MiB more than one, so a download keeps under 16 MiB.
TEST(Download, SixteenConnectionsCostLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own memory hides the buffers'";
#endif
    temp_dir folder;
    // Much larger than the allowed difference, so buffers that grew with the file would stand out.
    const uint64_t size = 128 * mib;
    const long one = child_peak_kib(ranged_url("memory-1", size), folder.file("one.flv"), 1);
    const long sixteen = child_peak_kib(ranged_url("memory-16", size), folder.file("sixteen.flv"), 16);
    ASSERT_GT(one, 0);
    ASSERT_GT(sixteen, 0);
    EXPECT_TRUE(holds_video(folder.file("sixteen.flv"), size));
    // Makes sure that the second measurement really used many connections; a low peak over one
    // connection would prove nothing.
    EXPECT_GE(requests_for("memory-16").size(), 16u);
    EXPECT_LE(sixteen - one, 4 * 1024) << one << " KiB with one connection, " << sixteen << " KiB with 16";
}

// A resumable server that trickles: every attempt brings a little, which must not keep the download alive for
// ever. Attempts that bring less than 64 KiB cost a retry, on one connection as on several.
class Trickle : public testing::TestWithParam<int> {};

// At 1000 bytes an attempt, 8 MiB would need more than eight thousand requests if every bit of
// progress were free. Three attempts a piece allow 1 + 3 = 4 requests on one connection and 1 + 12
// = 13 on four.
TEST_P(Trickle, EndsAfterItsRetries) {
    temp_dir folder;
    const std::string name = "trickle-" + std::to_string(GetParam());
    const download_result result =
        fetch(ranged_url(name, 8 * mib, "&cut=1000"), folder.file("t.flv"), with_connections(GetParam(), 2));
    EXPECT_EQ(result.state, worker_state::failed);
    EXPECT_EQ(result.failure.rfind("Body cut short: ", 0), 0u) << result.failure;
    // Each piece has its own three attempts; the first to use them up ends the download.
    EXPECT_LE(requests_for(name).size(), static_cast<size_t>(1 + 3 * GetParam())) << "attempts of 1000 bytes";
}

INSTANTIATE_TEST_SUITE_P(Connections, Trickle, testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_connections"; });

// The whole file in answer to a late range: reading up to the range would fetch more than the range itself, so
// that answer is ended and the range asked for again.
TEST(Download, AWholeAnswerToALateRangeIsAskedAgain) {
    temp_dir folder;
    const uint64_t size = 32 * mib;
    const download_result result =
        fetch(ranged_url("late-whole", size, "&whole_at=4"), folder.file("w.flv"), with_connections(4));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("w.flv"), size));
    const auto requests = requests_for("late-whole");
    ASSERT_GT(requests.size(), 4u);
    // The server gives the whole file to the fourth request it receives, which has index 3 in this
    // list.
    const std::string refused = requests[3].header("Range");
    ASSERT_FALSE(refused.empty());
    // Asked again from its first byte; another connection may have taken over its end meanwhile.
    const std::string from = refused.substr(0, refused.find('-') + 1);
    EXPECT_TRUE(std::any_of(requests.begin() + 4, requests.end(),
                            [&](const fake::request& r) { return r.header("Range").rfind(from, 0) == 0; }))
        << "the range " << refused << " was not asked for again";
    // The size of the file and a quarter more, 40 MiB here. Reading the whole answer up to a range
    // far into the file would go over that.
    EXPECT_LE(settled_fetched("late-whole"), size + size / 4);
}

// A server that answers every late range with the whole file: each range is asked for twice, and the second
// whole answer is read through, so the download still ends.
TEST(Download, ASecondWholeAnswerIsReadThrough) {
    temp_dir folder;
    const uint64_t size = 16 * mib;
    const download_result result =
        fetch(ranged_url("always-whole", size, "&whole_from=2"), folder.file("w.flv"), with_connections(4));
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("w.flv"), size));
    // Slowed by a sanitizer on loaded cores, a read-through that brings nothing of its range for a second or
    // more is given up and the range asked again; the download still ends whole, as checked above.
    if (under_sanitizer)
        GTEST_SKIP() << "a sanitizer slows the read-through of a whole answer";
    // Counts requests by the exact text of the range, so a range that was shortened when another
    // connection took its end counts as a new one.
    std::map<std::string, int> asked;
    for (const fake::request& r : requests_for("always-whole"))
        ++asked[r.header("Range")];
    for (const auto& [range, times] : asked)
        EXPECT_LE(times, 2) << range;
}
