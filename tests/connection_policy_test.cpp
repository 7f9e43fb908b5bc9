#include "rules/connection_policy.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace klipsa;
using namespace std::chrono_literals;

namespace {

using clock_type = connection_policy::clock;
constexpr uint64_t mib = 1u << 20;

connection_wishes wishes_of(int connections, bool find = true, bool limited = false) {
    return {connections, find, limited, 256u << 10, 4 * mib};
}

struct fresh_case {
    const char* name;
    int connections;
    bool find;
    bool limited;
    bool ranges_refused;
    bool probes;  // asks for the first piece only
    bool open;    // asks for all bytes as a range
};
void PrintTo(const fresh_case& row, std::ostream* out) { *out << row.name; }

class FreshStart : public testing::TestWithParam<fresh_case> {};

TEST_P(FreshStart, TheFirstRequestAsksForWhatTheConnectionsNeed) {
    const fresh_case& row = GetParam();
    connection_policy policy(wishes_of(row.connections, row.find, row.limited));
    policy.start_fresh(row.ranges_refused);
    EXPECT_EQ(policy.probes_first(), row.probes);
    EXPECT_EQ(policy.open_first(), row.open);
    EXPECT_EQ(policy.allowed(), static_cast<size_t>(std::max(1, row.connections)));
    EXPECT_TRUE(policy.sharing());
    EXPECT_FALSE(policy.following());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FreshStart,
    testing::Values(fresh_case{"one_connection_asks_for_the_file", 1, true, false, false, false, false},
                    fresh_case{"more_are_found_from_an_open_range", 4, true, false, false, false, true},
                    fresh_case{"all_at_once_when_not_found", 4, false, false, false, true, false},
                    fresh_case{"a_limit_binds_them_all_from_the_start", 4, true, true, false, true, false},
                    fresh_case{"refused_ranges_ask_for_the_file", 4, true, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One connection at `alone` bytes per second until the ramp starts a trial, then the first at `first_pace` and the
// trial's at `trial_pace`, every 10 ms; what the policy did to the pieces on the way. The first connection's answer
// ends at `answer_end` (0: at the file's end).
struct ramp_run {
    std::vector<request_cut> trial_cuts;
    bool trial = false;
    uint64_t trial_begin = 0, trial_end = 0;
    uint64_t first_at_trial = 0;  // where the first connection stood
    size_t allowed_in_trial = 0;
    double trial_time = 0;           // the most the trial's measurement takes, in seconds
    std::vector<request_cut> ended;  // what the verdict cut
    uint64_t trial_at_end = 0;       // where the trial's connection stood then
    size_t allowed_after = 0;
    bool all = false;  // all connections were taken
    piece_table pieces;
};

ramp_run run_ramp(uint64_t total, double alone, double first_pace, double trial_pace,
                  std::chrono::microseconds round_trip, uint64_t answer_end = 0) {
    connection_policy policy(wishes_of(4));
    policy.start_fresh(false);
    piece_table pieces;
    pieces.add({0, total});
    pieces.hold(0, total);
    const clock_type::time_point start{};
    policy.go_on_alone(start, 0, round_trip, true);
    ramp_run run;
    const connection_ramp measured(start, 0, round_trip);
    run.trial_time = std::chrono::duration<double>(measured.trial_length()).count();
    double first = 0, second = 0;
    auto trial_at = 0ms;
    for (auto at = 10ms; at < 3s && policy.following(); at += 10ms) {
        if (run.trial) {
            first += first_pace * 0.01;
            second += trial_pace * 0.01;
        } else {
            first += alone * 0.01;
        }
        const uint64_t first_at = std::min<uint64_t>(static_cast<uint64_t>(first), pieces[0].end);
        pieces.track(0, first_at, first_at, total);
        if (run.trial && pieces[1].held) {
            const uint64_t at_second =
                std::min<uint64_t>(run.trial_begin + static_cast<uint64_t>(second), pieces[1].end);
            pieces.track(1, at_second, at_second, run.trial_end);
        }
        const std::vector<request_cut> cuts = policy.follow_ramp(start + at, static_cast<uint64_t>(first + second),
                                                                 pieces, answer_end ? answer_end : total);
        if (run.trial) {
            run.ended.insert(run.ended.end(), cuts.begin(), cuts.end());
            if (!run.ended.empty() && run.trial_at_end == 0)
                run.trial_at_end = pieces[1].next;
        }
        if (!run.trial && pieces.size() > 1) {
            run.trial = true;
            trial_at = at;
            run.trial_cuts = cuts;
            run.trial_begin = pieces[1].next;
            run.trial_end = pieces[1].end;
            run.first_at_trial = first_at;
            run.allowed_in_trial = policy.allowed();
            pieces.hold(1, run.trial_end);
        }
        if (policy.sharing() && policy.allowed() == 4) {
            run.all = true;
            break;
        }
        // By then the verdict has come.
        if (run.trial && at - trial_at > std::chrono::duration<double>(run.trial_time) + 30ms)
            break;
    }
    run.allowed_after = policy.allowed();
    run.pieces = pieces;
    return run;
}

// A trial's piece is the file's last bytes; the first connection stops where it begins, and the two may run.
TEST(Trial, TakesTheFileEndAndCutsTheFirstThere) {
    const ramp_run run = run_ramp(64 * mib, 11e6, 6e6, 5e6, 50ms);
    ASSERT_TRUE(run.trial);
    EXPECT_EQ(run.trial_end, 64 * mib);
    ASSERT_EQ(run.trial_cuts.size(), 1u);
    EXPECT_EQ(run.trial_cuts[0].piece, 0u);
    EXPECT_EQ(run.trial_cuts[0].end, run.trial_begin);
    EXPECT_EQ(run.allowed_in_trial, 2u);
    EXPECT_FALSE(run.all);
}

// Where each connection is held back on its own, two bring twice as much: the rest is shared over all.
TEST(Trial, AClearGainTakesAllConnections) {
    const ramp_run run = run_ramp(64 * mib, 1e6, 1e6, 1e6, 5ms);
    ASSERT_TRUE(run.trial);
    EXPECT_TRUE(run.all);
    // The first piece, the trial's and the rest shared over the two connections that were not running.
    EXPECT_EQ(run.pieces.size(), 4u);
}

// A rest too short for a trial beside the first connection gets none.
TEST(Trial, AShortRestGetsNoTrial) {
    const ramp_run run = run_ramp(12 * mib, 11e6, 6e6, 5e6, 50ms);
    EXPECT_FALSE(run.trial);
}

struct trial_case {
    const char* name;
    uint64_t total;
    double alone;  // bytes per second of the first connection alone
    double first;  // of each during the trial
    double trial;
    uint64_t answer_end;  // of the first connection's answer; 0: the file's end
    bool passed;          // the first goes on over the trial's piece, which is cut
};
void PrintTo(const trial_case& row, std::ostream* out) { *out << row.name; }

class TrialEnd : public testing::TestWithParam<trial_case> {};

// The trial's piece is about the trial's time at the first connection's rate, never more than an eighth of what
// is left. Where one connection is enough, a trial piece that would end before the first one's is left to its
// connection; one that would crawl on past it is taken over by the first, in its own answer, from where the trial
// stands.
TEST_P(TrialEnd, TheFasterConnectionTakesWhatIsLeft) {
    const trial_case& row = GetParam();
    const ramp_run run = run_ramp(row.total, row.alone, row.first, row.trial, 50ms, row.answer_end);
    ASSERT_TRUE(run.trial);
    const uint64_t length = run.trial_end - run.trial_begin;
    EXPECT_EQ(run.trial_end, row.total);
    EXPECT_LE(length, (row.total - run.first_at_trial) / 8);
    EXPECT_LE(static_cast<double>(length), row.alone * run.trial_time * 1.01);
    EXPECT_FALSE(run.all);
    if (!row.passed) {
        EXPECT_TRUE(run.ended.empty());
        EXPECT_EQ(run.pieces.size(), 2u);
        return;
    }
    ASSERT_EQ(run.ended.size(), 2u);
    EXPECT_EQ(run.ended[0].piece, 1u);
    EXPECT_EQ(run.ended[0].end, run.trial_at_end);
    EXPECT_FALSE(run.ended[0].then);
    EXPECT_EQ(run.ended[1].piece, 0u);
    EXPECT_EQ(run.ended[1].end, run.trial_begin);
    ASSERT_TRUE(run.ended[1].then);
    const piece& rest = run.pieces[*run.ended[1].then];
    EXPECT_EQ(rest.next, run.trial_at_end);
    EXPECT_EQ(rest.end, row.total);
    EXPECT_TRUE(rest.held);
    EXPECT_EQ(run.pieces[1].end, run.trial_at_end);
    EXPECT_EQ(run.allowed_after, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrialEnd,
    testing::Values(
        // The path is shared about evenly: the trial's piece is done long before the first one's.
        trial_case{"an_even_share_ends_first", 64 * mib, 11e6, 6e6, 5e6, 0, false},
        // A new connection that gets a small share of a full path would crawl on after the first is done.
        trial_case{"a_crawling_trial_is_passed_over", 64 * mib, 11e6, 10.5e6, 0.5e6, 0, true},
        trial_case{"a_shorter_file_too", 40 * mib, 11e6, 10.5e6, 0.5e6, 0, true},
        // The first's answer ends where its piece does: the hand-over at the end shares what is left.
        trial_case{"a_first_answer_that_ends_is_not_passed_on", 64 * mib, 11e6, 10.5e6, 0.5e6, 50 * mib, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct crawl_case {
    const char* name;
    double idle;    // bytes per second of the idle connection's last request
    double other;   // of the other's, since it started
    uint64_t left;  // of the other's request
    bool handed;
};
void PrintTo(const crawl_case& row, std::ostream* out) { *out << row.name; }

class Crawl : public testing::TestWithParam<crawl_case> {};

// While one connection is enough, an idle one takes over the rest of another's request only where that one
// crawls and has long to go.
TEST_P(Crawl, AnIdleConnectionSharesOnlyACrawlingRequest) {
    const crawl_case& row = GetParam();
    connection_policy policy(wishes_of(4));
    policy.start_fresh(false);
    piece_table pieces;
    pieces.add({0, 32 * mib});
    pieces.add({32 * mib, 64 * mib});
    pieces.hold(0, 32 * mib);
    pieces.hold(1, 64 * mib);
    const clock_type::time_point start{};
    policy.go_on_alone(start, 0, 50ms, true);
    policy.follow_ramp(start, 0, pieces, 64 * mib);
    const uint64_t next = 64 * mib - row.left;
    pieces.track(1, next, next, 64 * mib);
    pieces.track(0, 32 * mib, 32 * mib, 32 * mib);
    pieces.finish(0);
    pieces[0].rate = row.idle;
    const auto since = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(static_cast<double>(next - 32 * mib) / row.other));
    const std::optional<request_cut> cut = policy.hand_over(0, pieces, start + since);
    ASSERT_EQ(cut.has_value(), row.handed);
    if (!row.handed)
        return;
    EXPECT_EQ(cut->piece, 1u);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].end, cut->end);
    EXPECT_EQ(pieces[2].next, cut->end);
    EXPECT_EQ(pieces[2].end, 64 * mib);
    EXPECT_EQ(policy.allowed(), 2u);
    // The crawling request is cut at what it has brought; the idle connection takes all the rest.
    EXPECT_EQ(cut->end, next);
    EXPECT_DOUBLE_EQ(pieces[2].rate, row.idle);
}

INSTANTIATE_TEST_SUITE_P(Table, Crawl,
                         testing::Values(crawl_case{"a_crawling_trial_is_shared", 10e6, 0.5e6, 8 * mib, true},
                                         crawl_case{"one_that_keeps_up_is_left", 10e6, 6e6, 8 * mib, false},
                                         crawl_case{"a_short_rest_is_left", 10e6, 0.5e6, 100u << 10, false},
                                         crawl_case{"an_unknown_pace_hands_nothing", 0, 0.5e6, 8 * mib, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct renewal_case {
    const char* name;
    std::vector<double> fresh;  // bytes per second of each request on a new connection, opening included
    uint64_t bytes;             // each request brought
    bool renews;                // at the end
};
void PrintTo(const renewal_case& row, std::ostream* out) { *out << row.name; }

class Renewal : public testing::TestWithParam<renewal_case> {};

// Where loss holds each connection back (a long round trip, few bytes in flight), each request goes on a new
// connection while those bring clearly more than the one measured alone (2e5 bytes per second here).
TEST_P(Renewal, NewConnectionsGoOnWhileTheyKeepAhead) {
    connection_policy policy(wishes_of(4));
    policy.start_fresh(false);
    piece_table pieces;
    pieces.add({0, 64 * mib});
    pieces.hold(0, 64 * mib);
    const clock_type::time_point start{};
    policy.go_on_alone(start, 0, 100ms, true);
    double bytes = 0;
    for (auto at = 10ms; at < 5s && policy.following(); at += 10ms) {
        bytes += 2e5 * 0.01;
        pieces.track(0, static_cast<uint64_t>(bytes), static_cast<uint64_t>(bytes), 64 * mib);
        policy.follow_ramp(start + at, static_cast<uint64_t>(bytes), pieces, 64 * mib);
    }
    ASSERT_TRUE(policy.renews_connections());
    EXPECT_EQ(policy.longest_request(), 2 * (256u << 10));
    for (const double rate : GetParam().fresh) {
        request_pace pace;
        pace.bytes = GetParam().bytes;
        pace.whole = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(pace.bytes) / rate * 1e6));
        pace.body = pace.whole / 2;
        pace.to_first_byte = 100ms;
        pace.new_connection = true;
        // A body shorter than the smallest piece tells no rate of its own piece.
        if (pace.bytes >= 256u << 10)
            EXPECT_GT(policy.learn_pace(pace), 0);
        else
            EXPECT_EQ(policy.learn_pace(pace), 0);
    }
    EXPECT_EQ(policy.renews_connections(), GetParam().renews);
    EXPECT_EQ(policy.longest_request(), GetParam().renews ? 2 * (256u << 10) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Renewal,
    testing::Values(renewal_case{"fast_starts_keep_renewing", {6e5, 5e5, 7e5, 4e5, 6e5}, 512u << 10, true},
                    renewal_case{"a_cap_per_connection_stops_it", {2.1e5, 2e5, 2.2e5, 1.9e5}, 512u << 10, false},
                    renewal_case{"three_are_too_few_to_judge", {1e5, 1e5, 1e5}, 512u << 10, true},
                    renewal_case{"just_below_the_gain_stops_it", {2.4e5, 2.4e5, 2.4e5, 2.4e5}, 512u << 10, false},
                    // Requests whose ends were handed over, a little short of the smallest piece: still judged.
                    renewal_case{"requests_a_little_short_still_count", {2.1e5, 2e5, 2.2e5, 1.9e5}, 200u << 10, false},
                    renewal_case{"a_few_bytes_say_nothing", {2.1e5, 2e5, 2.2e5, 1.9e5}, 64u << 10, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct own_request {
    bool new_connection;
    double rate;                // bytes per second, from its start to its end
    bool out_of_order = false;  // its connection took packets out of order
    uint64_t bytes = 512u << 10;
};
struct own_renewal_case {
    const char* name;
    std::chrono::milliseconds round_trip;
    bool limited;
    std::vector<own_request> requests;
    bool renews;  // at the end
};
void PrintTo(const own_renewal_case& row, std::ostream* out) { *out << row.name; }

class OwnRenewal : public testing::TestWithParam<own_renewal_case> {};

// Requests of their own, as a stream's segments are, have no ramp: the first round on new connections and the
// requests on kept ones beside the trial's tell whether new connections bring more.
TEST_P(OwnRenewal, NewAndKeptConnectionsAreComparedFromTheFirstRound) {
    const own_renewal_case& row = GetParam();
    connection_wishes wishes = wishes_of(4, false, row.limited);
    wishes.own_requests = true;
    connection_policy policy(wishes);
    for (const own_request& r : row.requests) {
        request_pace pace;
        pace.bytes = r.bytes;
        pace.whole = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(pace.bytes) / r.rate * 1e6));
        pace.body = pace.whole / 2;
        pace.to_first_byte = row.round_trip;
        pace.new_connection = r.new_connection;
        pace.out_of_order = r.out_of_order;
        policy.learn_pace(pace);
    }
    EXPECT_EQ(policy.renews_connections(), row.renews);
}

constexpr own_request opened{true, 6e5}, kept{false, 2e5}, opened_slow{true, 2.4e5};
// A connection that took packets out of order: loss on the path. A kept one that was lucky outruns new ones at first.
constexpr own_request lossy{true, 3e5, true}, lucky_kept{false, 9e5}, short_lossy{true, 3e5, true, 128u << 10};
INSTANTIATE_TEST_SUITE_P(
    Table, OwnRenewal,
    testing::Values(
        own_renewal_case{"new_connections_alone_tell_nothing", 100ms, false, {opened, opened, opened, opened}, false},
        own_renewal_case{"one_kept_is_too_few", 100ms, false, {opened, opened, opened, kept}, false},
        own_renewal_case{"one_new_is_too_few", 100ms, false, {opened, kept, kept, kept}, false},
        own_renewal_case{"two_of_each_decide", 100ms, false, {opened, opened, kept, kept}, true},
        own_renewal_case{"fast_new_ones_go_on", 100ms, false, {opened, opened, kept, kept, opened, opened, kept}, true},
        own_renewal_case{"new_ones_that_gain_little_keep_them",
                         100ms,
                         false,
                         {opened_slow, opened_slow, opened_slow, kept, kept},
                         false},
        own_renewal_case{"new_ones_that_fall_behind_stop_it",
                         100ms,
                         false,
                         {opened, opened, kept, kept, {true, 5e4}, {true, 5e4}, {true, 5e4}, {true, 5e4}},
                         false},
        own_renewal_case{"once_stopped_no_second_trial",
                         100ms,
                         false,
                         {opened_slow, opened_slow, kept, kept, opened, opened, opened, opened, kept, kept},
                         false},
        own_renewal_case{"a_short_round_trip_keeps_them", 2ms, false, {opened, opened, kept, kept}, false},
        own_renewal_case{"a_limit_keeps_them", 100ms, true, {opened, opened, kept, kept}, false},
        own_renewal_case{"losses_renew_them_at_once", 100ms, false, {lossy}, true},
        own_renewal_case{"losses_outweigh_lucky_kept_ones", 100ms, false, {lossy, lossy, lucky_kept, lucky_kept}, true},
        own_renewal_case{"losses_after_a_verdict_to_keep_renew_them",
                         100ms,
                         false,
                         {opened_slow, opened_slow, kept, kept, {false, 2e5, true}},
                         true},
        own_renewal_case{"with_losses_slow_new_ones_go_on",
                         100ms,
                         false,
                         {lossy, {true, 5e4}, {true, 5e4}, {true, 5e4}, {true, 5e4}},
                         true},
        own_renewal_case{"losses_on_short_requests_tell_nothing",
                         100ms,
                         false,
                         {short_lossy, short_lossy, lucky_kept, lucky_kept},
                         false},
        own_renewal_case{"losses_near_by_keep_them", 2ms, false, {lossy, lossy, kept, kept}, false},
        own_renewal_case{"losses_under_a_limit_keep_them", 100ms, true, {lossy, lossy, kept, kept}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// While renewal is tried, every other request keeps its connection, kept ones first, as the first round came on
// new ones; once judged, all do as the verdict says. A near host is never tried.
TEST(OwnRenewal, TrialAlternatesUntilBothKindsHaveSpoken) {
    connection_wishes wishes = wishes_of(4);
    wishes.own_requests = true;
    const auto told = [](connection_policy& policy, bool new_connection, double rate, std::chrono::milliseconds rtt) {
        request_pace pace;
        pace.bytes = 512u << 10;
        pace.whole = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(pace.bytes) / rate * 1e6));
        pace.body = pace.whole / 2;
        pace.to_first_byte = rtt;
        pace.new_connection = new_connection;
        policy.learn_pace(pace);
    };
    connection_policy far(wishes);
    EXPECT_FALSE(far.renews_next_request()) << "nothing known yet";
    told(far, true, 6e5, 100ms);
    EXPECT_FALSE(far.renews_next_request()) << "one round trip is too few to call the host far";
    told(far, true, 6e5, 100ms);
    std::vector<bool> trial;
    for (int i = 0; i < 4; ++i)
        trial.push_back(far.renews_next_request());
    EXPECT_EQ(trial, (std::vector<bool>{false, true, false, true}));
    told(far, false, 2e5, 100ms);
    told(far, false, 2e5, 100ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(far.renews_next_request());

    connection_policy near(wishes);
    told(near, true, 6e5, 2ms);
    told(near, true, 6e5, 2ms);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(near.renews_next_request());
}

// The shortest wait for a first byte is kept; a body shorter than the smallest piece tells no rate.
TEST(Pace, KeepsTheShortestRoundTripAndIgnoresShortBodies) {
    connection_policy policy(wishes_of(4));
    request_pace pace;
    pace.bytes = 1 * mib;
    pace.body = 500ms;
    pace.whole = 600ms;
    pace.to_first_byte = 80ms;
    EXPECT_DOUBLE_EQ(policy.learn_pace(pace), 2.0 * mib);
    pace.to_first_byte = 120ms;
    pace.bytes = 100u << 10;
    EXPECT_EQ(policy.learn_pace(pace), 0);
    EXPECT_EQ(policy.round_trip(), 80ms);
}

}  // namespace
