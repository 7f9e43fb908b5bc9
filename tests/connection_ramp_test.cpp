#include "rules/connection_ramp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

using namespace klipsa;
using namespace std::chrono_literals;

namespace {

using clock_type = connection_ramp::clock;
using verdict = connection_ramp::verdict;

struct ramp_case {
    const char* name;
    std::vector<double> alone;     // bytes per second of the one connection, per 10 ms step
    double together;               // of both, during the trial
    verdict expected;
};
void PrintTo(const ramp_case& row, std::ostream* out) { *out << row.name; }

// Feeds the ramp bytes in 10 ms steps: first the one connection's rates, each held 300 ms, then after the
// trial's start the rate of both, until the ramp decides.
struct run_result {
    verdict last = verdict::measuring;
    clock_type::duration trial_after{};
    double settled = 0;
    double alone = 0;
};

run_result run(const ramp_case& row) {
    const clock_type::time_point start{};
    connection_ramp ramp(start, 0, 1ms);
    run_result result;
    double bytes = 0;
    clock_type::time_point now = start;
    bool trying = false;
    for (int step = 1; step < 2000; ++step) {
        const size_t window = static_cast<size_t>(step - 1) / 30;
        const double rate = trying ? row.together : row.alone[std::min(window, row.alone.size() - 1)];
        bytes += rate * 0.01;
        now = start + step * 10ms;
        const verdict v = ramp.observe(now, static_cast<uint64_t>(bytes));
        if (v == verdict::start_trial) {
            trying = true;
            result.trial_after = now - start;
            result.settled = ramp.settled_rate();
            result.alone = ramp.alone_rate();
        }
        if (v == verdict::more_help || v == verdict::one_is_enough || v == verdict::decided) {
            result.last = v;
            return result;
        }
    }
    return result;
}

class Ramp : public testing::TestWithParam<ramp_case> {};

TEST_P(Ramp, TriesASecondConnectionOnceTheFirstHasSettled) {
    const run_result result = run(GetParam());
    EXPECT_EQ(result.last, GetParam().expected);
    EXPECT_GT(result.settled, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ramp,
    testing::Values(
        // One connection filled the path: two share it.
        ramp_case{"a_full_path_keeps_one", {1e6, 4e6, 8e6, 8.2e6}, 8.3e6, verdict::one_is_enough},
        // Each connection is held back on its own: two bring twice as much.
        ramp_case{"a_cap_per_connection_takes_all", {1e6, 1e6}, 2e6, verdict::more_help},
        ramp_case{"a_small_gain_is_no_gain", {1e6, 1e6}, 1.2e6, verdict::one_is_enough},
        ramp_case{"a_lossy_link_takes_all", {3e5, 4e5, 4.2e5}, 8e5, verdict::more_help},
        // A server's first burst gives the first window more than the connection's steady rate.
        ramp_case{"a_first_burst_is_not_the_rate", {4e6, 1e6}, 2e6, verdict::more_help},
        // A start overshot the queue of a full path, and the window after it dipped: the path's rate comes back,
        // and two connections bring no more than that.
        ramp_case{"a_dip_after_the_start_is_not_the_rate", {2.2e6, 4.8e6, 3.4e6, 4.8e6}, 4.6e6,
                  verdict::one_is_enough}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that caps each connection sends in bursts, and its windows dip again and again: only the first dip
// is measured past, so the trial is not put off for as long as the ramp may wait.
TEST(Ramp, OnlyTheFirstDipIsMeasuredPast) {
    const run_result result = run({"", {1e6, 2.2e6, 1e5, 2.2e6, 1e5, 2.2e6, 1e5}, 2e6, verdict::more_help});
    EXPECT_EQ(result.last, verdict::more_help);
    EXPECT_EQ(result.trial_after, 1500ms);
}

// A server that gives each connection a second's worth at once, once a second, leaves windows with nothing in
// them, two in a row: they did not grow, so the trial starts after them and not a burst later.
TEST(Ramp, TwoEmptyWindowsHaveSettled) {
    const run_result result = run({"", {3.3e6, 0, 0, 3.3e6, 0, 0}, 2.2e6, verdict::more_help});
    EXPECT_EQ(result.last, verdict::more_help);
    EXPECT_EQ(result.trial_after, 900ms);
    EXPECT_NEAR(result.alone, 1.1e6, 0.05e6);
}

TEST(Ramp, WaitsWhileTheFirstConnectionStillSpeedsUp) {
    const run_result result = run({"", {1e5, 2e5, 4e5, 8e5, 1.6e6, 1.65e6}, 1.7e6, verdict::one_is_enough});
    EXPECT_GE(result.trial_after, 1500ms);
    EXPECT_NEAR(result.settled, 1.6e6, 0.05e6);
}

TEST(Ramp, TriesAfterAWhileEvenWhileTheRateStillGrows) {
    std::vector<double> growing;
    for (int i = 0; i < 100; ++i)
        growing.push_back(1e5 * std::pow(1.3, i));
    const run_result result = run({"", growing, 1e9, verdict::more_help});
    EXPECT_LE(result.trial_after, 3100ms);
    EXPECT_GE(result.trial_after, 2900ms);
    EXPECT_EQ(result.last, verdict::more_help);
}

// The windows follow the round trip: a long link is measured over longer stretches.
TEST(Ramp, MeasuresALongLinkOverLongerWindows) {
    const clock_type::time_point start{};
    connection_ramp ramp(start, 0, 200ms);
    clock_type::duration trial_after{};
    for (auto at = 10ms; at <= 3000ms && trial_after == clock_type::duration{}; at += 10ms)
        if (ramp.observe(start + at, static_cast<uint64_t>(at.count()) * 1000) == verdict::start_trial)
            trial_after = at;
    // Two windows of four round trips at a steady rate.
    EXPECT_EQ(trial_after, 1600ms);
    EXPECT_EQ(ramp.trial_length(), 3 * 200ms + 20ms + 2 * 800ms);
}

}  // namespace

namespace {

// When, after the trial's start, the ramp decides, and what, for the rate of both over time since then.
std::pair<verdict, clock_type::duration> trial_of(double (*together)(clock_type::duration since)) {
    const clock_type::time_point start{};
    connection_ramp ramp(start, 0, 1ms);
    double bytes = 0;
    std::optional<clock_type::time_point> trial;
    for (auto at = 10ms; at < 5000ms; at += 10ms) {
        bytes += (trial ? together(start + at - *trial) : 1e6) * 0.01;
        const verdict v = ramp.observe(start + at, static_cast<uint64_t>(bytes));
        if (v == verdict::start_trial)
            trial = start + at;
        if (v == verdict::more_help || v == verdict::one_is_enough)
            return {v, start + at - *trial};
    }
    return {verdict::measuring, {}};
}

TEST(Ramp, TakesAClearGainAfterOneWindow) {
    const auto [decided, after] = trial_of([](clock_type::duration) { return 3e6; });
    EXPECT_EQ(decided, verdict::more_help);
    EXPECT_LE(after, 23ms + 300ms + 10ms);
}

// The second connection's first burst came late: a second window sees it.
TEST(Ramp, GivesADoubtASecondWindow) {
    const auto [decided, after] = trial_of([](clock_type::duration since) { return since < 400ms ? 1e6 : 4e6; });
    EXPECT_EQ(decided, verdict::more_help);
    EXPECT_GT(after, 23ms + 300ms + 10ms);
    const auto [no_gain, when] = trial_of([](clock_type::duration) { return 1.1e6; });
    EXPECT_EQ(no_gain, verdict::one_is_enough);
    EXPECT_GE(when, 23ms + 600ms);
}

}  // namespace

// A later trial measures nothing before its start, so the bytes of the wait count for no window.
TEST(Ramp, ALaterTrialMeasuresFromItsStart) {
    const clock_type::time_point start{};
    const clock_type::time_point later = start + 5s;
    connection_ramp ramp(later, 0, 1ms);
    EXPECT_EQ(ramp.observe(start + 1s, 5000000), verdict::measuring);
    EXPECT_EQ(ramp.observe(later, 25000000), verdict::measuring);
    clock_type::duration trial_after{};
    uint64_t bytes = 25000000;
    for (auto at = 10ms; at <= 3000ms && trial_after == clock_type::duration{}; at += 10ms) {
        bytes += 10000;
        if (ramp.observe(later + at, bytes) == verdict::start_trial)
            trial_after = at;
    }
    EXPECT_EQ(trial_after, 600ms);
    EXPECT_NEAR(ramp.settled_rate(), 1e6, 0.05e6);
}

// After a trial found one connection enough, the next trial waits; meanwhile a window that narrows still
// takes all connections, while a wide one is only measured on.
TEST(Ramp, BeforeTheNextTrialOnlyFewBytesInFlightDecide) {
    const clock_type::time_point start{};
    const auto trial_from = start + 5s;
    for (const double rate : {2e5, 5e6}) {
        SCOPED_TRACE(rate);
        connection_ramp ramp(start, 0, 100ms, trial_from);
        verdict first = verdict::measuring;
        auto at = 10ms;
        for (double bytes = 0; at <= 8000ms && first == verdict::measuring; at += 10ms) {
            bytes += rate * 0.01;
            first = ramp.observe(start + at, static_cast<uint64_t>(bytes));
        }
        if (rate < 1e6) {
            EXPECT_EQ(first, verdict::more_help);
            EXPECT_LE(at, 1000ms);
        } else {
            EXPECT_EQ(first, verdict::start_trial);
            EXPECT_GE(at, 5000ms);
        }
    }
}

namespace {

struct window_case {
    const char* name;
    std::chrono::microseconds round_trip;
    double rate;  // bytes per second, steady
    verdict expected;
    double later = 0;  // in the second window only, if not 0
    int windows = 2;   // until the verdict
};
void PrintTo(const window_case& row, std::ostream* out) { *out << row.name; }

class InFlight : public testing::TestWithParam<window_case> {};

// Once the one connection has settled: all connections at once where it keeps few bytes in flight over a
// real round trip, else the trial.
TEST_P(InFlight, DecidesWithoutATrialOnlyWhereOneConnectionKeepsFewBytesInFlight) {
    const window_case& row = GetParam();
    const clock_type::time_point start{};
    connection_ramp ramp(start, 0, row.round_trip);
    verdict first = verdict::measuring;
    clock_type::duration after{};
    const clock_type::duration window = std::max<clock_type::duration>(300ms, 4 * row.round_trip);
    double bytes = 0;
    for (auto at = 10ms; at <= 4000ms && first == verdict::measuring; at += 10ms) {
        bytes += (at > window && at <= 2 * window && row.later > 0 ? row.later : row.rate) * 0.01;
        first = ramp.observe(start + at, static_cast<uint64_t>(bytes));
        after = at;
    }
    EXPECT_EQ(first, row.expected);
    // Two windows, as before a trial; after a dip the rate is measured on until it holds for two.
    EXPECT_EQ(after, row.windows * window);
    EXPECT_EQ(ramp.observe(start + 5s, static_cast<uint64_t>(bytes) + 1000000),
              row.expected == verdict::more_help ? verdict::decided : verdict::trying);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InFlight,
    testing::Values(
        // About 14 packets over 100 ms: loss holds each connection back.
        window_case{"lossy_long_link", 100ms, 2e5, verdict::more_help},
        window_case{"lossier_longer_link", 200ms, 6e4, verdict::more_help},
        // A server's cap of 1 MiB/s per connection at 20 ms.
        window_case{"capped_at_20ms", 20ms, 1048576, verdict::more_help},
        // 100 Mbit/s at 50 ms: one connection fills a wide path.
        window_case{"clean_wide_link", 50ms, 12.5e6, verdict::start_trial},
        window_case{"just_above_the_window", 20ms, 3.4e6, verdict::start_trial},
        // A loss recovery starved the second window; the first showed the path wide.
        window_case{"one_window_starved_on_a_wide_path", 50ms, 12e6, verdict::start_trial, 1e6, 4},
        // The first window still shows the start, before the losses narrowed it.
        window_case{"lossy_link_just_after_its_start", 100ms, 9e5, verdict::more_help, 2e5},
        window_case{"wide_start_then_a_narrow_window", 100ms, 1.4e6, verdict::start_trial, 2e5, 4},
        // On a local link the round trip says nothing of the window.
        window_case{"slow_local_server", 1ms, 2e5, verdict::start_trial},
        window_case{"loopback", std::chrono::microseconds(100), 7e8, verdict::start_trial}),
    [](const auto& info) { return std::string(info.param.name); });

struct cut_case {
    const char* name;
    std::chrono::milliseconds trial_from;  // the earliest trial, as a verdict of one connection before set it
    std::chrono::milliseconds cut_at;      // the measured connection is cut, and asked again
};
void PrintTo(const cut_case& row, std::ostream* out) { *out << row.name; }

class Cut : public testing::TestWithParam<cut_case> {};

// One connection fills a 50 ms path at 4.8 MB/s until it is cut; nothing comes until the new request's first byte,
// and then its window doubles each round trip. Neither the gap nor the new start is the rate of one connection: the
// ramp measures anew from the new answer, and tries a second connection only at its time, against the full rate.
TEST_P(Cut, TheNewStartIsMeasuredAsTheFirstWas) {
    const cut_case& row = GetParam();
    const clock_type::time_point start{};
    connection_ramp ramp(start, 0, 50ms, start + row.trial_from);
    const auto answer_at = row.cut_at + 110ms;
    const std::vector<double> slow_start{3e5, 6e5, 1.2e6, 2.4e6};
    double bytes = 0;
    verdict first = verdict::measuring;
    auto at = 10ms;
    for (; at <= 10s && first == verdict::measuring; at += 10ms) {
        if (at > row.cut_at && at <= answer_at) {
            ramp.measure_anew(start + at, static_cast<uint64_t>(bytes));
            continue;
        }
        const size_t round = at > answer_at ? static_cast<size_t>((at - answer_at) / 50ms) : slow_start.size();
        bytes += (round < slow_start.size() ? slow_start[round] : 4.8e6) * 0.01;
        first = ramp.observe(start + at, static_cast<uint64_t>(bytes));
    }
    EXPECT_EQ(first, verdict::start_trial);
    EXPECT_GE(at, std::max(row.trial_from, answer_at + 600ms));
    EXPECT_NEAR(ramp.settled_rate(), 4.8e6, 0.2e6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cut,
    testing::Values(cut_case{"long_before_the_next_trial", 5000ms, 2000ms},
                    cut_case{"just_before_the_next_trial", 3000ms, 2900ms},
                    cut_case{"before_the_first_trial", 0ms, 400ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
