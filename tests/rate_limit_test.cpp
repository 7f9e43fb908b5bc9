/*
 * Drives one rate_limit with several pretend connections and checks how many bytes it lets
 * through. Time is passed in as an argument, so ten seconds are stepped through in a loop without
 * any waiting. A caller first asks allows(now) and then reports with take() what it has received,
 * which may leave the limit in debt until enough time has passed.
 */
#include "rules/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using klipsa::rate_limit;
using namespace std::chrono_literals;

namespace {

struct greedy_case {
    uint64_t rate;
    size_t connections;
};

void PrintTo(const greedy_case& row, std::ostream* out) { *out << row.rate << " B/s, " << row.connections; }

class RateLimit : public testing::TestWithParam<greedy_case> {};

// Connections that always have bytes waiting, each handed over in libcurl's
// pieces, polled every millisecond for 10 s: the limit holds within 5 % and
// the connections share it evenly.
TEST_P(RateLimit, HoldsOverTenSecondsAndSharesEvenly) {
    const auto [rate, connections] = GetParam();
    const auto start = rate_limit::clock::now();
    rate_limit limit(rate, start);
    const size_t piece = static_cast<size_t>(rate_limit::receive_buffer(rate));
    std::vector<uint64_t> taken(connections, 0);
    // The connection asked first moves on to the one after the last taker, so a low index gains
    // nothing by its place; the remainder below folds the value back when it reaches the number of
    // connections.
    size_t first = 0;
    for (auto now = start; now < start + 10s; now += 1ms) {
        for (size_t i = 0; i < connections; ++i) {
            const size_t which = (first + i) % connections;
            if (limit.allows(now)) {
                limit.take(piece);
                taken[which] += piece;
                first = which + 1;
            }
        }
    }
    uint64_t total = 0;
    for (const uint64_t bytes : taken)
        total += bytes;
    // Half a second's worth either way is 5 % of ten seconds: at 3000 B/s between 28,500 and
    // 31,500 bytes.
    EXPECT_LE(total, rate * 10 + rate / 2);
    EXPECT_GE(total, rate * 10 - rate / 2);
    const auto [least, most] = std::minmax_element(taken.begin(), taken.end());
    EXPECT_LE(*most - *least, total / connections / 10) << "shared unevenly";
}

INSTANTIATE_TEST_SUITE_P(Rates, RateLimit,
                         testing::Values(greedy_case{1u << 20, 4}, greedy_case{100u << 10, 16},
                                         greedy_case{50u << 20, 16}, greedy_case{3000, 2}, greedy_case{1u << 20, 1}));

TEST(RateLimit, NoLimitAllowsEverything) {
    const auto now = rate_limit::clock::now();
    rate_limit none(0, now);
    none.take(1u << 30);
    EXPECT_TRUE(none.allows(now));
    EXPECT_EQ(none.wait(now), 0ms);
    EXPECT_EQ(rate_limit::receive_buffer(0), 128 << 10);
}

TEST(RateLimit, TellsHowLongUntilItAllowsAgain) {
    const auto now = rate_limit::clock::now();
    rate_limit limit(1000, now);
    limit.take(50 + 100);  // the bucket's 50 and 100 owed
    EXPECT_FALSE(limit.allows(now));
    // At 1000 B/s the 100 owed are paid back after 100 ms, but an exactly settled debt does not
    // allow yet, hence 101.
    EXPECT_EQ(limit.wait(now), 101ms);
    EXPECT_FALSE(limit.allows(now + 100ms));
    EXPECT_TRUE(limit.allows(now + 101ms));
}

}  // namespace
