#include "rules/transfer_rate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace klipsa;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

struct polled {
    long long at_ms;
    uint64_t bytes;
};
using polls = std::vector<polled>;

// Polls every `every_ms` from `from_ms` up to `to_ms`, with bytes growing by `per_second` from `bytes`.
polls steady(long long from_ms, long long to_ms, long long every_ms, uint64_t bytes, uint64_t per_second) {
    polls out;
    for (long long at = from_ms; at <= to_ms; at += every_ms)
        out.push_back({at, bytes + static_cast<uint64_t>(at - from_ms) * per_second / 1000});
    return out;
}

polls operator+(polls first, const polls& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

struct rate_case {
    const char* name;
    polls samples;
    std::optional<double> rate;
    uint64_t total;
    std::optional<long long> left;
    milliseconds window = seconds(5);
};
void PrintTo(const rate_case& row, std::ostream* out) { *out << row.name; }

class RateMeter : public testing::TestWithParam<rate_case> {};

TEST_P(RateMeter, TellsRateAndTimeLeft) {
    const rate_case& row = GetParam();
    rate_meter meter(row.window);
    const std::chrono::steady_clock::time_point start{seconds(1000)};
    for (const polled& p : row.samples)
        meter.sample(start + milliseconds(p.at_ms), p.bytes);
    const std::optional<double> rate = meter.bytes_per_second();
    ASSERT_EQ(rate.has_value(), row.rate.has_value()) << (rate ? *rate : -1);
    if (rate) {
        EXPECT_NEAR(*rate, *row.rate, *row.rate * 1e-9);
    }
    const std::optional<seconds> left = meter.time_left(row.total);
    ASSERT_EQ(left.has_value(), row.left.has_value());
    if (left) {
        EXPECT_EQ(left->count(), *row.left);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, RateMeter,
    testing::Values(
        rate_case{"no_samples", {}, std::nullopt, 1000, std::nullopt},
        rate_case{"one_sample", {{0, 500}}, std::nullopt, 1000, std::nullopt},
        rate_case{"too_close_together", {{0, 0}, {499, 4990}}, std::nullopt, 10000, std::nullopt},
        rate_case{"half_a_second_apart", {{0, 0}, {500, 5000}}, 10000.0, 20000, 2},
        rate_case{"steady_polls", steady(0, 4000, 250, 0, 1000), 1000.0, 10000, 6},
        rate_case{"time_left_rounds_up", {{0, 0}, {1000, 1000}}, 1000.0, 2500, 2},
        rate_case{"all_there", {{0, 0}, {1000, 1000}}, 1000.0, 1000, 0},
        rate_case{"more_than_announced", {{0, 0}, {1000, 1000}}, 1000.0, 10, 0},
        // The fast start has left the window; one sample from just before it remains.
        rate_case{"old_samples_leave_the_window",
                  steady(0, 5000, 250, 0, 100000) + steady(5250, 15000, 250, 500000 + 250, 1000), 1000.0, 600000,
                  90},
        rate_case{"shorter_window", steady(0, 3000, 100, 0, 100000) + steady(3100, 4000, 100, 300000 + 100, 1000),
                  1000.0, 400000, 99, milliseconds(900)},
        rate_case{"polls_slower_than_the_window", {{0, 0}, {6000, 6000}, {12000, 18000}}, 2000.0, 20000, 1},
        rate_case{"stalled_for_the_whole_window", steady(0, 3000, 250, 0, 1000) + steady(3250, 9000, 250, 3000, 0),
                  0.0, 5000, std::nullopt},
        rate_case{"stalling", steady(0, 5000, 250, 0, 1000) + steady(5250, 7500, 250, 5000, 0), 500.0, 6000, 2},
        rate_case{"restart_forgets_the_earlier_samples", {{0, 0}, {1000, 50000}, {2000, 100}, {2300, 400}},
                  std::nullopt, 1000, std::nullopt},
        rate_case{"restart_then_a_new_rate", {{0, 0}, {1000, 50000}, {2000, 100}, {3000, 1100}}, 1000.0, 5100, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct format_case {
    long long seconds_left;
    const char* text;
};
void PrintTo(const format_case& row, std::ostream* out) { *out << row.seconds_left << " s"; }

class FormatTimeLeft : public testing::TestWithParam<format_case> {};

TEST_P(FormatTimeLeft, AsTheStatusLinesShowIt) {
    EXPECT_EQ(format_time_left(seconds(GetParam().seconds_left)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Times, FormatTimeLeft,
                         testing::Values(format_case{0, "0:00"}, format_case{16, "0:16"}, format_case{59, "0:59"},
                                         format_case{60, "1:00"}, format_case{725, "12:05"},
                                         format_case{3599, "59:59"}, format_case{3600, "1:00:00"},
                                         format_case{3723, "1:02:03"}, format_case{360000, "100:00:00"},
                                         format_case{-5, "0:00"}),
                         [](const auto& info) {
                             const long long s = info.param.seconds_left;
                             return s < 0 ? "minus_" + std::to_string(-s) : std::to_string(s);
                         });

}  // namespace
