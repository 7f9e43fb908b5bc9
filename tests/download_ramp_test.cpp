// How many connections a download uses: more only where they bring more.
#include "download/download.h"

#include "download_support.h"
#include "fake_server.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

constexpr uint64_t mib = 1u << 20;

download_options finding(int connections) {
    download_options options = quick_options();
    options.connections = connections;
    options.find_connections = true;
    return options;
}

size_t ranged_requests(const std::vector<fake::request>& requests) {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [](const fake::request& r) { return !r.header("If-Range").empty(); }));
}

// Under a sanitizer the engine may rightly choose as for a long link, which these tests do not build: there only
// the download itself is checked, under the sanitizer's eye.
constexpr const char* slowed_answers = "the sanitizer slows the server's answers to a long link's round trip";

// Downloads the test file NAME of `size` bytes, which the server serves with `faults`; it must come whole.
// `requests` are then the ones the server saw for it.
void fetch_whole(const std::string& name, uint64_t size, const std::string& faults, const download_options& options,
                 std::vector<fake::request>& requests) {
    temp_dir folder;
    const std::string target = folder.file(name + ".flv");
    const download_result result = fetch(ranged_url(name, size, faults), target, options);
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(target, size));
    requests = requests_for(name);
}

// Each connection is held back on its own: more connections bring more, so all are used.
TEST(Connections, AllAreUsedWhereEachIsHeldBackOnItsOwn) {
    const uint64_t size = 12 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("capped", size, "&rate=2097152", finding(4), requests));
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    EXPECT_GE(ranged_requests(requests), 3u) << "the other connections were not used";
    // Only the first connection's request is cut short once, where the others take over.
    EXPECT_LE(fetched("capped"), size + 256 * 1024);
}

// Over a long round trip each connection keeps few bytes in flight: all are used once the first has settled,
// without a trial first, which a lossy link would make noisy.
TEST(Connections, AllStartTogetherWhereOneKeepsFewBytesInFlight) {
    const uint64_t size = 6 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("far", size, "&rate=524288&latency=100&keepalive=1", finding(4), requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    // A trial's connection would have run alone beside the first for three round trips and a window of 400 ms.
    EXPECT_LT(requests[3].arrived - requests[1].arrived, std::chrono::milliseconds(400))
        << "the other connections came one after another";
    EXPECT_LE(fetched("far"), size + 256 * 1024);
}

// Each new connection starts fast, as a window grows before loss holds it back: after the first, each request
// goes on a connection of its own, and asks for little, so it ends while its connection is still fast.
TEST(Connections, NewConnectionsCarryTheRequestsWhereTheyStartFaster) {
    const uint64_t size = 6 * mib;
    std::vector<fake::request> requests;
    const char* fast_start = "&rate=262144&fast_first=524288&fast_rate=1048576&latency=100&keepalive=1";
    ASSERT_NO_FATAL_FAILURE(fetch_whole("renewed", size, fast_start, finding(4), requests));
    ASSERT_GE(requests.size(), 8u);
    for (const fake::request& r : requests)
        EXPECT_EQ(r.connection_requests, 1u) << r.header("Range") << " came on a connection that had carried another";
    EXPECT_LE(fetched("renewed"), size + 256 * 1024);
}

// Where a new connection is no faster than one that has run long (a server's cap), opening one for each
// request only costs its round trip: after a few, the connections are kept for the next requests again.
TEST(Connections, ConnectionsAreKeptAgainWhereNewOnesAreNoFaster) {
    const uint64_t size = 8 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(
        fetch_whole("no-faster", size, "&rate=524288&latency=100&keepalive=1", finding(4), requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    const auto kept = std::count_if(requests.begin(), requests.end(),
                                    [](const fake::request& r) { return r.connection_requests > 1; });
    std::string seen;
    for (const fake::request& r : requests)
        seen += r.header("Range") + " on " + std::to_string(r.connection) + ", its request " +
                std::to_string(r.connection_requests) + "\n";
    EXPECT_GE(kept, 2) << "of " << requests.size() << " requests\n" << seen;
}

// A first connection fast for two windows made the rest of the file look too short for a trial; it then
// slows down, and the others must still come in.
TEST(Connections, AFastStartDoesNotLeaveTheFirstConnectionAlone) {
    const uint64_t size = 12 * mib;
    std::vector<fake::request> requests;
    const char* burst = "&rate=524288&fast_first=5242880&fast_rate=8388608&keepalive=1";
    ASSERT_NO_FATAL_FAILURE(fetch_whole("fast-start", size, burst, finding(4), requests));
    EXPECT_GE(ranged_requests(requests), 3u) << "the other connections were not used";
    EXPECT_LE(fetched("fast-start"), size + 256 * 1024);
}

// All answers share one narrow link: a second connection brings nothing, so the first goes on alone.
TEST(Connections, OneGoesOnAloneWhereItFillsThePath) {
    const uint64_t size = 12 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("narrow", size, "&shared_rate=4194304", finding(4), requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    // The first request and the trial's, nothing more.
    EXPECT_LE(requests.size(), 2u);
    EXPECT_LE(fetched("narrow"), size + 256 * 1024);
}

// The first and last byte a ranged request asks for, from its "bytes=A-B".
std::pair<uint64_t, uint64_t> range_of(const fake::request& r) {
    const std::string range = r.header("Range");
    const size_t dash = range.find('-');
    if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos || dash + 1 == range.size())
        return {0, 0};
    return {std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1))};
}

// One connection fills a narrow path and the trial's second connection crawls beside it. Its piece is small, never
// more than an eighth of the file; one connection is found enough, and the first goes on in its own answer over
// what the trial brought, the trial's request cut there: nothing crawls at the file's end.
TEST(Connections, TheFirstConnectionTakesOverWhatACrawlingTrialLeft) {
    const uint64_t size = 16 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("crawling-trial", size, "&shared_rate=4194304&crawl_at=2&crawl_rate=262144",
                                        finding(4), requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    ASSERT_EQ(requests.size(), 2u) << "the rest of the trial's piece was asked for again";
    const auto [from, last] = range_of(requests[1]);
    EXPECT_EQ(last + 1, size);
    EXPECT_LE(size - from, size / 8) << "the trial's piece";
    EXPECT_GE(size - from, 4 * (256u << 10));
    const std::vector<uint64_t> sent = answers_sent("crawling-trial");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[0], size) << "the first answer did not go on to the file's end";
    EXPECT_LT(sent[1], (size - from) / 2) << "the trial's request was not cut";
    EXPECT_LE(settled_fetched("crawling-trial"), size + sent[1] + 256 * 1024);
}

// One connection fills a narrow path and the trial's keeps up beside it until one connection is found enough, so
// that its piece would end first; then it crawls. Once the first connection has its own piece, it takes over what
// the trial has still to bring instead of waiting idle for it, the trial's request cut there.
TEST(Connections, AnIdleConnectionTakesOverACrawlingTrialsRest) {
    const uint64_t size = 24 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole(
        "crawling-tail", size, "&shared_rate=4194304&crawl_at=2&crawl_rate=16384&crawl_after=1572864", finding(4),
        requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    ASSERT_EQ(requests.size(), 3u);
    const auto [trial_from, trial_last] = range_of(requests[1]);
    EXPECT_EQ(trial_last + 1, size);
    EXPECT_LE(size - trial_from, size / 8) << "the trial's piece";
    const auto [taken_from, taken_last] = range_of(requests[2]);
    EXPECT_GT(taken_from, trial_from) << "the request did not take over the trial's rest";
    EXPECT_EQ(taken_last + 1, size);
    const std::vector<uint64_t> sent = answers_sent("crawling-tail");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_LT(sent[1], taken_from - trial_from + 16 * 1024) << "the trial's request was not cut where it was taken over";
    EXPECT_LE(settled_fetched("crawling-tail"), size + 256 * 1024);
}

// One connection fills a narrow path; the trial's connection is done and kept open when the first one's answer is
// cut part-way, as a box that ends long connections does. The rest is asked for at once on a new connection: the
// kept one is nearly as old as the one cut.
TEST(Connections, ACutAnswerIsAskedAgainOnANewConnection) {
    const uint64_t size = 16 * mib;
    const uint64_t cut = 12 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("cut-kept", size,
                                        "&shared_rate=4194304&keepalive=1&cut_first=1&cut=" + std::to_string(cut),
                                        finding(4), requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    const auto again = std::find_if(requests.begin(), requests.end(),
                                    [&](const fake::request& r) { return range_of(r).first == cut; });
    ASSERT_NE(again, requests.end()) << "the cut's rest was not asked for from where it stopped";
    EXPECT_EQ(again->connection_requests, 1u) << "it came on the kept connection " << again->connection;
    EXPECT_LE(fetched("cut-kept"), size + 256 * 1024);
}

// Where the server keeps connections open, each carries several requests, and no request is cut but the
// first one's, once, where the others take over.
TEST(Connections, KeptAliveConnectionsCarryTheNextRequests) {
    const uint64_t size = 12 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("kept-alive", size, "&rate=2097152&keepalive=1", finding(4), requests));
    if (under_sanitizer)
        GTEST_SKIP() << slowed_answers;
    std::set<uint64_t> connections;
    for (const fake::request& r : requests)
        connections.insert(r.connection);
    EXPECT_LE(connections.size(), 5u) << "a connection was opened for each of " << requests.size() << " requests";
    EXPECT_GT(requests.size(), connections.size());
    EXPECT_LE(fetched("kept-alive"), size + 256 * 1024);
}

// A server that names no validator cannot be asked for the rest of the same file; the first request asked for
// all of it as a range, and an answer with all the bytes is the file, over one connection.
TEST(Connections, AWholeAnswerWithoutAValidatorIsTheFile) {
    const uint64_t size = 6 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("no-validator", size, "&etag=none&nodate=1", finding(4), requests));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    EXPECT_LE(fetched("no-validator"), size + 1024);
}

// Where the first request asked for its first bytes only, the answer is not the file: it is asked for whole.
TEST(Connections, APartWithoutAValidatorIsFollowedByTheWhole) {
    const uint64_t size = 6 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("no-validator-part", size, "&etag=none&nodate=1", quick_options(), requests));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Range"), "");
}

// A file too small to be worth a second connection is one request.
TEST(Connections, ASmallFileIsOneRequest) {
    const uint64_t size = 3 * mib;
    std::vector<fake::request> requests;
    ASSERT_NO_FATAL_FAILURE(fetch_whole("small", size, "&rate=4194304", finding(4), requests));
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_LE(fetched("small"), size + 1024) << "bytes beyond the head and the file";
}

}  // namespace
