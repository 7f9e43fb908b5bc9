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

// One connection at `alone` bytes per second until the ramp starts a trial, then both at `together` (half each),
// every 10 ms; what the policy did to the pieces on the way.
struct ramp_run {
    std::vector<request_cut> trial_cuts;
    bool trial = false;
    uint64_t trial_begin = 0, trial_end = 0;
    uint64_t first_at_trial = 0;  // where the first connection stood
    size_t allowed_in_trial = 0;
    bool all = false;  // all connections were taken
    size_t pieces = 0;
};

ramp_run run_ramp(uint64_t total, double alone, double together, std::chrono::microseconds round_trip) {
    connection_policy policy(wishes_of(4));
    policy.start_fresh(false);
    piece_table pieces;
    pieces.add({0, total});
    pieces.hold(0, total);
    const clock_type::time_point start{};
    policy.go_on_alone(start, 0, round_trip, true);
    ramp_run run;
    double first = 0, second = 0;
    for (auto at = 10ms; at < 3s && policy.following(); at += 10ms) {
        if (run.trial) {
            first += together / 2 * 0.01;
            second += together / 2 * 0.01;
        } else {
            first += alone * 0.01;
        }
        const uint64_t first_at = std::min<uint64_t>(static_cast<uint64_t>(first), pieces[0].end);
        pieces.track(0, first_at, first_at, total);
        if (run.trial && pieces.size() > 1) {
            const uint64_t at_second =
                std::min<uint64_t>(run.trial_begin + static_cast<uint64_t>(second), run.trial_end);
            pieces.track(1, at_second, at_second, run.trial_end);
        }
        const std::vector<request_cut> cuts =
            policy.follow_ramp(start + at, static_cast<uint64_t>(first + second), pieces);
        if (!run.trial && pieces.size() > 1) {
            run.trial = true;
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
    }
    run.pieces = pieces.size();
    return run;
}

// A trial's piece is the file's last bytes; the first connection stops where it begins, and the two may run.
TEST(Trial, TakesTheFileEndAndCutsTheFirstThere) {
    const ramp_run run = run_ramp(64 * mib, 11e6, 11e6, 50ms);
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
    const ramp_run run = run_ramp(64 * mib, 1e6, 2e6, 5ms);
    ASSERT_TRUE(run.trial);
    EXPECT_TRUE(run.all);
    // The first piece, the trial's and the rest shared over the two connections that were not running.
    EXPECT_EQ(run.pieces, 4u);
}

// A rest too short for a trial beside the first connection gets none.
TEST(Trial, AShortRestGetsNoTrial) {
    const ramp_run run = run_ramp(12 * mib, 11e6, 11e6, 50ms);
    EXPECT_FALSE(run.trial);
}

struct renewal_case {
    const char* name;
    std::vector<double> fresh;  // bytes per second of each request on a new connection, opening included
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
        policy.follow_ramp(start + at, static_cast<uint64_t>(bytes), pieces);
    }
    ASSERT_TRUE(policy.renews_connections());
    EXPECT_EQ(policy.longest_request(), 2 * (256u << 10));
    for (const double rate : GetParam().fresh) {
        request_pace pace;
        pace.bytes = 512u << 10;
        pace.whole = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(pace.bytes) / rate * 1e6));
        pace.body = pace.whole / 2;
        pace.to_first_byte = 100ms;
        pace.new_connection = true;
        EXPECT_GT(policy.learn_pace(pace), 0);
    }
    EXPECT_EQ(policy.renews_connections(), GetParam().renews);
    EXPECT_EQ(policy.longest_request(), GetParam().renews ? 2 * (256u << 10) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Renewal,
    testing::Values(renewal_case{"fast_starts_keep_renewing", {6e5, 5e5, 7e5, 4e5, 6e5}, true},
                    renewal_case{"a_cap_per_connection_stops_it", {2.1e5, 2e5, 2.2e5, 1.9e5}, false},
                    renewal_case{"three_are_too_few_to_judge", {1e5, 1e5, 1e5}, true},
                    renewal_case{"just_below_the_gain_stops_it", {2.4e5, 2.4e5, 2.4e5, 2.4e5}, false}),
    [](const auto& info) { return std::string(info.param.name); });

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
