// How many connections a download uses: more only where they bring more.
#include "download.h"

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

// Each connection is held back on its own: more connections bring more, so all are used.
TEST(Connections, AllAreUsedWhereEachIsHeldBackOnItsOwn) {
    temp_dir folder;
    const uint64_t size = 12 * mib;
    const download_result result =
        fetch(ranged_url("capped", size, "&rate=2097152"), folder.file("c.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("c.flv"), size));
    const auto requests = requests_for("capped");
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    EXPECT_GE(ranged_requests(requests), 3u) << "the other connections were not used";
    // Only the first connection's request is cut short once, where the others take over.
    EXPECT_LE(fetched("capped"), size + 256 * 1024);
}

// Over a long round trip each connection keeps few bytes in flight: all are used once the first has settled,
// without a trial first, which a lossy link would make noisy.
TEST(Connections, AllStartTogetherWhereOneKeepsFewBytesInFlight) {
    temp_dir folder;
    const uint64_t size = 6 * mib;
    const download_result result =
        fetch(ranged_url("far", size, "&rate=524288&latency=100&keepalive=1"), folder.file("f.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("f.flv"), size));
    const auto requests = requests_for("far");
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
    temp_dir folder;
    const uint64_t size = 6 * mib;
    const download_result result = fetch(
        ranged_url("renewed", size, "&rate=262144&fast_first=524288&fast_rate=1048576&latency=100&keepalive=1"),
        folder.file("r.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("r.flv"), size));
    const auto requests = requests_for("renewed");
    ASSERT_GE(requests.size(), 8u);
    for (const fake::request& r : requests)
        EXPECT_EQ(r.connection_requests, 1u) << r.header("Range") << " came on a connection that had carried another";
    EXPECT_LE(fetched("renewed"), size + 256 * 1024);
}

// Where a new connection is no faster than one that has run long (a server's cap), opening one for each
// request only costs its round trip: after a few, the connections are kept for the next requests again.
TEST(Connections, ConnectionsAreKeptAgainWhereNewOnesAreNoFaster) {
    temp_dir folder;
    const uint64_t size = 8 * mib;
    const download_result result =
        fetch(ranged_url("no-faster", size, "&rate=524288&latency=100&keepalive=1"), folder.file("s.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("s.flv"), size));
    const auto requests = requests_for("no-faster");
    const auto kept = std::count_if(requests.begin(), requests.end(),
                                    [](const fake::request& r) { return r.connection_requests > 1; });
    std::string seen;
    for (const fake::request& r : requests)
        seen += r.header("Range") + " c" + std::to_string(r.connection) + "/" + std::to_string(r.connection_requests) + "\n";
    EXPECT_GE(kept, 2) << "of " << requests.size() << " requests\n" << seen;
}

// A first connection fast for two windows made the rest of the file look too short for a trial; it then
// slows down, and the others must still come in.
TEST(Connections, AFastStartDoesNotLeaveTheFirstConnectionAlone) {
    temp_dir folder;
    const uint64_t size = 12 * mib;
    const download_result result = fetch(
        ranged_url("fast-start", size, "&rate=524288&fast_first=5242880&fast_rate=8388608&keepalive=1"),
        folder.file("b.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("b.flv"), size));
    EXPECT_GE(ranged_requests(requests_for("fast-start")), 3u) << "the other connections were not used";
    EXPECT_LE(fetched("fast-start"), size + 256 * 1024);
}

// All answers share one narrow link: a second connection brings nothing, so the first goes on alone.
TEST(Connections, OneGoesOnAloneWhereItFillsThePath) {
    temp_dir folder;
    const uint64_t size = 12 * mib;
    const download_result result =
        fetch(ranged_url("narrow", size, "&shared_rate=4194304"), folder.file("n.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("n.flv"), size));
    const auto requests = requests_for("narrow");
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    // The first request and the trial's, nothing more.
    EXPECT_LE(requests.size(), 2u);
    EXPECT_LE(fetched("narrow"), size + 256 * 1024);
}

// Where the server keeps connections open, each carries several requests, and no request is cut but the
// first one's, once, where the others take over.
TEST(Connections, KeptAliveConnectionsCarryTheNextRequests) {
    temp_dir folder;
    const uint64_t size = 12 * mib;
    const download_result result =
        fetch(ranged_url("kept-alive", size, "&rate=2097152&keepalive=1"), folder.file("k.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("k.flv"), size));
    const auto requests = requests_for("kept-alive");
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
    temp_dir folder;
    const uint64_t size = 6 * mib;
    const download_result result =
        fetch(ranged_url("no-validator", size, "&etag=none&nodate=1"), folder.file("v.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("v.flv"), size));
    const auto requests = requests_for("no-validator");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().header("Range"), "bytes=0-");
    EXPECT_LE(fetched("no-validator"), size + 1024);
}

// Where the first request asked for its first bytes only, the answer is not the file: it is asked for whole.
TEST(Connections, APartWithoutAValidatorIsFollowedByTheWhole) {
    temp_dir folder;
    const uint64_t size = 6 * mib;
    const download_result result =
        fetch(ranged_url("no-validator-part", size, "&etag=none&nodate=1"), folder.file("p.flv"), quick_options());
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("p.flv"), size));
    const auto requests = requests_for("no-validator-part");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Range"), "");
}

// A file too small to be worth a second connection is one request.
TEST(Connections, ASmallFileIsOneRequest) {
    temp_dir folder;
    const uint64_t size = 3 * mib;
    const download_result result = fetch(ranged_url("small", size, "&rate=4194304"), folder.file("s.flv"), finding(4));
    ASSERT_EQ(result.state, download_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(folder.file("s.flv"), size));
    EXPECT_EQ(requests_for("small").size(), 1u);
    EXPECT_LE(fetched("small"), size + 1024) << "bytes beyond the head and the file";
}

}  // namespace
