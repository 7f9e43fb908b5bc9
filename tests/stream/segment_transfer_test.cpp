// Whether a stream's segments keep their connections or each get a new one, against servers where it shows: the
// in-process server counts the connections it accepted.
#include "stream/segment_transfer.h"

#include "fake_server.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

constexpr size_t segment_bytes = 128u << 10;
constexpr int segment_count = 32;
constexpr int connections = 4;

std::string segment_body(int index) { return std::string(segment_bytes, static_cast<char>('a' + index % 26)); }

// Answers /sN with segment N on connections kept open. Each answer waits `wait` before its head, as a distant
// host does. A connection that has sent `fast_bytes` (0: no bound) goes on at `slow_rate` bytes per second, as a
// connection held back by loss does while a new one starts fast.
struct segment_host {
    segment_host(std::chrono::milliseconds wait, uint64_t fast_bytes, uint64_t slow_rate) {
        server.on("/s*", [=](const fake::request& request, fake::reply_channel& reply) {
            const std::string body = segment_body(std::stoi(request.path().substr(2)));
            std::this_thread::sleep_for(wait);
            if (!reply.send_head(200, "OK", {{"Content-Length", std::to_string(body.size())}},
                                 fake::after_answer::keep_open))
                return;
            constexpr size_t chunk = 16u << 10;
            for (size_t at = 0; at < body.size(); at += chunk) {
                uint64_t before = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    before = sent[request.connection];
                    sent[request.connection] += chunk;
                }
                if (fast_bytes > 0 && before >= fast_bytes)
                    std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1000000 / slow_rate));
                if (!reply.send(std::string_view(body).substr(at, chunk)) || reply.stopping())
                    return;
            }
            reply.keep_open();
        });
    }

    std::mutex mutex;
    std::map<uint64_t, uint64_t> sent;  // bytes by connection
    fake::server server;
};

// What became of a transfer of one track into a part file of its own.
struct transfer_result {
    download_outcome outcome;
    std::string file;   // what the part file holds
    uint64_t done = 0;  // segments counted done
};

// Into `given`'s video.part where given, else a folder of its own.
transfer_result transfer_track(const stream_track& track, const download_options& options,
                               const temp_dir* given = nullptr) {
    std::optional<temp_dir> own;
    const temp_dir& folder = given ? *given : own.emplace();
    std::vector<track_output> outputs(1);
    outputs[0].track = &track;
    outputs[0].path = folder.file("video.part");
    outputs[0].fd = unique_fd(::open(outputs[0].path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!outputs[0].fd) {
        ADD_FAILURE() << "could not make the part file";
        return {};
    }
    std::atomic<uint64_t> arrived{0}, length{0}, resumed{0}, done{0}, total{0};
    std::atomic<int> attempt{0};
    std::atomic<int64_t> retry_at{0};
    std::atomic<bool> stop{false};
    stream_record record;
    record.address = "http://page.example/v.m3u8";
    record.identity = identity_of({track});
    segment_transfer transfer(outputs, options, fetch_setup{"klipsa-test", "", time_limits{}},
                              {{arrived, length, attempt, retry_at, stop, resumed}, done, total},
                              folder.file("video.record"), record);
    transfer_result result;
    result.outcome = transfer.run();
    result.file = read_file(outputs[0].path);
    result.done = done.load();
    return result;
}

struct transfer_case {
    const char* name;
    std::chrono::milliseconds wait;
    uint64_t fast_bytes;
    uint64_t slow_rate;
    int least_connections;  // the server accepts
    int most_connections;
};

void PrintTo(const transfer_case& c, std::ostream* out) { *out << c.name; }

class ConnectionRenewal : public testing::TestWithParam<transfer_case> {};

TEST_P(ConnectionRenewal, FollowsWhatNewConnectionsBring) {
    const transfer_case& row = GetParam();
    segment_host host(row.wait, row.fast_bytes, row.slow_rate);
    stream_track track;
    std::string expected;
    for (int i = 0; i < segment_count; ++i) {
        stream_piece piece;
        piece.uri = host.server.url("/s" + std::to_string(i));
        piece.duration = 2;
        track.pieces.push_back(piece);
        expected += segment_body(i);
    }
    download_options options;
    options.connections = connections;
    options.first_retry_wait = std::chrono::milliseconds(50);
    const transfer_result result = transfer_track(track, options);
    ASSERT_EQ(result.outcome.end, worker_state::finished);
    EXPECT_EQ(result.file, expected);
    EXPECT_EQ(host.server.requests().size(), static_cast<size_t>(segment_count));
    // A sanitizer slows the server's first answers to a distant host's round trip, and makes the rates of a clean
    // host's requests too uneven to tell new connections from kept ones by less than the gain they must bring.
    if (under_sanitizer && row.most_connections < segment_count)
        GTEST_SKIP() << "the sanitizer makes a clean host's answers slow and uneven";
    const auto accepted = static_cast<int>(host.server.connections_accepted());
    EXPECT_GE(accepted, row.least_connections);
    EXPECT_LE(accepted, row.most_connections);
}

// A connection held back after its first segment and a half: the first round opens one each, the trial beside it
// keeps every other one, then the rest get one each. A clean host far away: the trial's new connections (every
// other request once the first round has told its round trips, at least one) bring no more than the kept ones,
// so the rest keep theirs.
// A clean host nearby: no window to regrow, so nothing is tried.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ConnectionRenewal,
    testing::Values(transfer_case{"held_back_connections_are_renewed", std::chrono::milliseconds(20),
                                  segment_bytes * 3 / 2, 256u << 10, segment_count - 2 * connections, segment_count},
                    transfer_case{"a_clean_distant_host_keeps_them_after_a_trial", std::chrono::milliseconds(20), 0, 0,
                                  connections + 1, 2 * connections},
                    transfer_case{"a_clean_near_host_keeps_them", std::chrono::milliseconds(0), 0, 0, 1, connections}),
    [](const testing::TestParamInfo<transfer_case>& info) { return std::string(info.param.name); });

// Two connections, three long segments that each take a while: once the third is under way and nothing is left
// to start, the idle connection asks for the second half of a segment under way by range, and the file still
// holds every segment whole and in order, also where the server answers the range with the whole segment.
class SegmentSharing : public testing::TestWithParam<bool> {};

TEST_P(SegmentSharing, AnIdleConnectionTakesOverHalfOfASegmentUnderWay) {
    const bool gives_ranges = GetParam();
    constexpr size_t long_segment = 1u << 20;
    const auto body_of = [](int index) {
        std::string body(long_segment, '\0');
        for (size_t at = 0; at < body.size(); ++at)
            body[at] = static_cast<char>('a' + (at / 4096 + static_cast<size_t>(index) * 7) % 26);
        return body;
    };
    fake::server server;
    server.on("/s*", [&](const fake::request& request, fake::reply_channel& reply) {
        const std::string body = body_of(std::stoi(request.path().substr(2)));
        size_t from = 0, to = body.size() - 1;
        const std::string range = gives_ranges ? request.header("Range") : std::string();
        if (!range.empty())
            std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to);
        fake::header_list head = {{"Content-Length", std::to_string(to - from + 1)}};
        if (!range.empty())
            head.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                 std::to_string(body.size())});
        if (!reply.send_head(range.empty() ? 200 : 206, range.empty() ? "OK" : "Partial Content", head,
                             fake::after_answer::keep_open))
            return;
        // 64 KiB each 25 ms: a whole segment takes about 400 ms.
        constexpr size_t chunk = 64u << 10;
        for (size_t at = from; at <= to; at += chunk) {
            if (!reply.send(std::string_view(body).substr(at, std::min(chunk, to + 1 - at))) || reply.stopping())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        reply.keep_open();
    });
    stream_track track;
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        stream_piece piece;
        piece.uri = server.url("/s" + std::to_string(i));
        piece.duration = 2;
        track.pieces.push_back(piece);
        expected += body_of(i);
    }
    download_options options;
    options.connections = 2;
    const transfer_result result = transfer_track(track, options);
    ASSERT_EQ(result.outcome.end, worker_state::finished);
    EXPECT_TRUE(result.file == expected) << "the segments are not whole and in order";
    const std::vector<fake::request> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    int shared = 0;
    for (const fake::request& r : requests)
        if (!r.header("Range").empty()) {
            ++shared;
            size_t from = 0;
            std::sscanf(r.header("Range").c_str(), "bytes=%zu-", &from);
            EXPECT_GT(from, 128u << 10) << "a half begins after what the first part brought";
        }
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(result.done, 3u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SegmentSharing, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ranges_given" : "ranges_answered_whole");
                         });

// Four segments on four connections, the first held back after its head until the fourth stands at its place in the
// part file: where every length before a segment is known, its bytes wait there, not in memory; where no answer
// tells its length, they wait in memory. Each way the file ends whole and in order.
struct placing_case {
    const char* name;
    bool told_lengths;  // Content-Length, else the body ends with the connection
    bool list_ranges;   // the list gives each segment as a byte range of one resource
    bool placed_early;
};

void PrintTo(const placing_case& c, std::ostream* out) { *out << c.name; }

class EarlySegments : public testing::TestWithParam<placing_case> {};

TEST_P(EarlySegments, WaitAtTheirPlaceWhereTheLengthsBeforeThemAreKnown) {
    const placing_case& row = GetParam();
    constexpr size_t piece_bytes = 256u << 10;
    constexpr int pieces = 4;
    const auto piece_of = [](int index) {
        std::string body(piece_bytes, '\0');
        for (size_t at = 0; at < body.size(); ++at)
            body[at] = static_cast<char>('a' + (at / 1000 + static_cast<size_t>(index) * 5) % 26);
        return body;
    };
    std::string whole;
    for (int i = 0; i < pieces; ++i)
        whole += piece_of(i);
    temp_dir folder;
    const std::string part = folder.file("video.part");
    const std::string last = piece_of(pieces - 1);
    std::atomic<bool> last_sent{false};
    std::atomic<bool> seen_early{false};
    fake::server server;
    server.on("/*", [&, part, last, whole](const fake::request& request, fake::reply_channel& reply) {
        // A segment of its own, or a range of the one resource; a range of a segment is the second half of one.
        size_t from = 0, to = whole.size() - 1;
        if (!row.list_ranges) {
            from = static_cast<size_t>(std::stoi(request.path().substr(2))) * piece_bytes;
            to = from + piece_bytes - 1;
        }
        size_t range_from = 0, range_to = 0;
        const bool ranged = std::sscanf(request.header("Range").c_str(), "bytes=%zu-%zu", &range_from, &range_to) == 2;
        if (ranged) {
            to = row.list_ranges ? range_to : from + range_to;
            from += range_from;
        }
        const std::string body = whole.substr(from, to - from + 1);
        fake::header_list head;
        if (row.told_lengths)
            head.push_back({"Content-Length", std::to_string(body.size())});
        const size_t total = row.list_ranges ? whole.size() : piece_bytes;
        const size_t base = row.list_ranges ? 0 : from - from % piece_bytes;
        if (ranged)
            head.push_back({"Content-Range", "bytes " + std::to_string(from - base) + "-" + std::to_string(to - base) +
                                                 "/" + std::to_string(total)});
        if (!reply.send_head(ranged ? 206 : 200, ranged ? "Partial Content" : "OK", head))
            return;
        if (from == 0) {
            // Placed, the last segment's bytes come into the file soon; held in memory, never.
            const auto budget = row.placed_early ? std::chrono::seconds(20) : std::chrono::seconds(0);
            const bool placed = wait_until(
                [&] {
                    const std::string now = read_file(part);
                    return now.size() >= whole.size() &&
                           now.compare(whole.size() - last.size(), last.size(), last) == 0;
                },
                budget + std::chrono::milliseconds(300));
            if (!row.placed_early)
                wait_until([&] { return last_sent.load(); }, std::chrono::seconds(20));
            seen_early = placed || read_file(part).size() >= whole.size();
        }
        reply.send(body);
        if (to + 1 == whole.size())
            last_sent = true;
    });
    stream_track track;
    for (int i = 0; i < pieces; ++i) {
        stream_piece piece;
        piece.uri = server.url(row.list_ranges ? "/all" : "/s" + std::to_string(i));
        if (row.list_ranges)
            piece.range = byte_span{static_cast<uint64_t>(i) * piece_bytes, piece_bytes};
        piece.duration = 2;
        track.pieces.push_back(piece);
    }
    download_options options;
    options.connections = pieces;
    const transfer_result result = transfer_track(track, options, &folder);
    ASSERT_EQ(result.outcome.end, worker_state::finished);
    EXPECT_TRUE(result.file == whole) << "the segments are not whole and in order";
    EXPECT_EQ(result.done, static_cast<uint64_t>(pieces));
    EXPECT_EQ(seen_early.load(), row.placed_early);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EarlySegments,
                         testing::Values(placing_case{"told_by_the_answers", true, false, true},
                                         placing_case{"given_by_the_list_as_ranges", true, true, true},
                                         placing_case{"never_told", false, false, false}),
                         [](const testing::TestParamInfo<placing_case>& info) { return std::string(info.param.name); });

// A segment cut short whose next answer tells another length: the segments after it stand where the first length
// put them, so the download fails rather than join a changed segment to them.
TEST(SegmentLengths, ASegmentThatChangesItsLengthFailsTheDownload) {
    constexpr size_t piece_bytes = 256u << 10;
    fake::server server;
    server.on("/s*", [&](const fake::request& request, fake::reply_channel& reply) {
        const int index = std::stoi(request.path().substr(2));
        const bool changed = index == 0 && request.ordinal > 1;
        const std::string body(piece_bytes + (changed ? 1000 : 0), static_cast<char>('a' + index));
        if (!reply.send_head(200, "OK", {{"Content-Length", std::to_string(body.size())}}))
            return;
        if (index == 0 && request.ordinal == 1) {
            // Its length is taken in before the cut.
            reply.send(std::string_view(body).substr(0, piece_bytes / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return;
        }
        reply.send(body);
    });
    stream_track track;
    for (int i = 0; i < 3; ++i) {
        stream_piece piece;
        piece.uri = server.url("/s" + std::to_string(i));
        piece.duration = 2;
        track.pieces.push_back(piece);
    }
    download_options options;
    options.connections = 3;
    options.first_retry_wait = std::chrono::milliseconds(20);
    const transfer_result result = transfer_track(track, options);
    ASSERT_EQ(result.outcome.end, worker_state::failed);
    EXPECT_NE(result.outcome.failed.detail.find("changed its length"), std::string::npos)
        << result.outcome.failed.detail;
    EXPECT_EQ(result.done, 0u);
}

}  // namespace
