/*
 * Checks the arithmetic on half-open byte ranges that lets a file be fetched in pieces: joining
 * ranges, finding the gaps, splitting the gaps among connections and taking over half of an open
 * piece. The steps build on each other: missing_ranges() turns what is done into what is left, and
 * plan_pieces() splits that. Tables give exact results for chosen cases; a randomised test then
 * feeds missing_ranges() into plan_pieces() and checks the size rules and the number of pieces,
 * with merged() as the measure of equal coverage.
 */
#include "rules/byte_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>

using namespace klipsa;

namespace klipsa {
// Stands in namespace klipsa because GoogleTest finds PrintTo by argument-dependent lookup, which
// looks in the namespace of byte_range and not in the unnamed one below.
void PrintTo(const byte_range& range, std::ostream* out) { *out << '[' << range.begin << ", " << range.end << ')'; }
}  // namespace klipsa

namespace {

using ranges = std::vector<byte_range>;

struct merged_case {
    const char* name;
    ranges input;
    ranges expected;
};
void PrintTo(const merged_case& row, std::ostream* out) { *out << row.name; }

class Merged : public testing::TestWithParam<merged_case> {};

TEST_P(Merged, SortsJoinsAndDropsEmpty) { EXPECT_EQ(merged(GetParam().input), GetParam().expected); }

// In `chain_out_of_order`, sorting gives 0-4, 4-8, 8-12, 11-20 and 30-31; touching and overlapping
// ends join the first four to 0-20, while the gap at 20-30 keeps the last apart. An empty range
// such as 5-5 bridges nothing.
INSTANTIATE_TEST_SUITE_P(
    Tables, Merged,
    testing::Values(merged_case{"nothing", {}, {}},
                    merged_case{"one", {{3, 9}}, {{3, 9}}},
                    merged_case{"unsorted_apart", {{20, 30}, {0, 5}, {10, 12}}, {{0, 5}, {10, 12}, {20, 30}}},
                    merged_case{"overlapping", {{0, 10}, {5, 15}}, {{0, 15}}},
                    merged_case{"touching", {{5, 9}, {0, 5}}, {{0, 9}}},
                    merged_case{"contained", {{0, 10}, {2, 3}}, {{0, 10}}},
                    merged_case{"chain_out_of_order", {{8, 12}, {0, 4}, {4, 8}, {11, 20}, {30, 31}}, {{0, 20}, {30, 31}}},
                    merged_case{"empty_and_reversed_dropped", {{3, 3}, {9, 2}, {4, 6}}, {{4, 6}}},
                    merged_case{"empty_between_does_not_join", {{0, 4}, {5, 5}, {6, 8}}, {{0, 4}, {6, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct missing_case {
    const char* name;
    uint64_t total;
    ranges done;
    ranges expected;
};
void PrintTo(const missing_case& row, std::ostream* out) { *out << row.name; }

class MissingRanges : public testing::TestWithParam<missing_case> {};

TEST_P(MissingRanges, AreTheGapsOfTheWhole) {
    EXPECT_EQ(missing_ranges(GetParam().total, GetParam().done), GetParam().expected);
}

// Done ranges may come unsorted, overlap or reach past `total`: 40-70, 0-30 and 30-45 cover 0-70
// of 100 and leave 70-100, and 90-500 counts as 90-100.
INSTANTIATE_TEST_SUITE_P(
    Tables, MissingRanges,
    testing::Values(missing_case{"nothing_done", 100, {}, {{0, 100}}},
                    missing_case{"empty_file", 0, {{0, 5}}, {}},
                    missing_case{"all_done", 100, {{0, 100}}, {}},
                    missing_case{"gaps_at_both_ends_and_between", 100, {{10, 20}, {50, 60}}, {{0, 10}, {20, 50}, {60, 100}}},
                    missing_case{"unsorted_overlapping_touching", 100, {{40, 70}, {0, 30}, {30, 45}}, {{70, 100}}},
                    missing_case{"reaching_past_the_end", 100, {{90, 500}}, {{0, 90}}},
                    missing_case{"wholly_past_the_end", 100, {{100, 200}, {300, 400}}, {{0, 100}}},
                    missing_case{"empty_done_ranges_count_for_nothing", 10, {{4, 4}, {7, 2}}, {{0, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct plan_case {
    const char* name;
    ranges missing;
    size_t parts;
    uint64_t smallest;
    ranges expected;
};
void PrintTo(const plan_case& row, std::ostream* out) { *out << row.name; }

class PlanPieces : public testing::TestWithParam<plan_case> {};

TEST_P(PlanPieces, SplitsForTheConnections) {
    const plan_case& row = GetParam();
    EXPECT_EQ(plan_pieces(row.missing, row.parts, row.smallest), row.expected);
}

// With `smallest` 30, 100 bytes hold three pieces and not eight, and the spare byte goes to the
// first: 34, 33, 33. In `split_moves_on_when_pieces_shrink` two ranges need two more pieces: 100
// splits into 50 and 50, after which 60 is the largest and becomes 30 and 30. Ranges are not
// joined to save pieces, so three ranges for two parts stay three.
INSTANTIATE_TEST_SUITE_P(
    Tables, PlanPieces,
    testing::Values(
        plan_case{"nothing_missing", {}, 4, 10, {}},
        plan_case{"one_part_keeps_the_ranges", {{0, 1000}, {2000, 5000}}, 1, 10, {{0, 1000}, {2000, 5000}}},
        plan_case{"no_parts_keeps_the_ranges", {{0, 1000}}, 0, 10, {{0, 1000}}},
        plan_case{"equal_quarters", {{0, 400}}, 4, 10, {{0, 100}, {100, 200}, {200, 300}, {300, 400}}},
        plan_case{"remainder_goes_to_the_first", {{0, 10}}, 3, 1, {{0, 4}, {4, 7}, {7, 10}}},
        plan_case{"smallest_limits_the_count", {{0, 100}}, 8, 30, {{0, 34}, {34, 67}, {67, 100}}},
        plan_case{"exactly_smallest_pieces", {{0, 100}}, 8, 25, {{0, 25}, {25, 50}, {50, 75}, {75, 100}}},
        plan_case{"small_range_stays_whole", {{0, 5}}, 4, 10, {{0, 5}}},
        plan_case{"largest_split_first", {{200, 230}, {0, 100}}, 3, 10, {{0, 50}, {50, 100}, {200, 230}}},
        plan_case{"of_equals_the_first_splits", {{200, 300}, {0, 100}}, 3, 10, {{0, 50}, {50, 100}, {200, 300}}},
        plan_case{"split_moves_on_when_pieces_shrink", {{0, 100}, {200, 260}}, 4, 10,
                  {{0, 50}, {50, 100}, {200, 230}, {230, 260}}},
        plan_case{"more_ranges_than_parts", {{0, 100}, {200, 300}, {400, 500}}, 2, 10,
                  {{0, 100}, {200, 300}, {400, 500}}},
        plan_case{"offset_range", {{1000, 1009}}, 2, 2, {{1000, 1005}, {1005, 1009}}},
        plan_case{"zero_smallest_splits_to_single_bytes", {{0, 3}}, 8, 0, {{0, 1}, {1, 2}, {2, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Over many random layouts: the pieces tile the missing ranges exactly, obey the
// size rules and are as many as the rules allow.
TEST(PlanPieces, TilesTheMissingRangesWithinTheRules) {
    // The fixed seed makes each run draw the same layouts, so the round named in a failure can be
    // reproduced.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 2000; ++round) {
        const uint64_t total = 1 + random() % 5000;
        ranges done;
        for (uint64_t n = random() % 6; n > 0; --n) {
            const uint64_t begin = random() % total;
            // Lengths start at 0 and may run past `total`, so empty and overhanging done ranges
            // can occur too.
            done.push_back({begin, begin + random() % 800});
        }
        const ranges missing = missing_ranges(total, done);
        const size_t parts = random() % 10;
        const uint64_t smallest = 1 + random() % 400;
        const ranges pieces = plan_pieces(missing, parts, smallest);
        const std::string where = "round " + std::to_string(round);

        ASSERT_EQ(merged(pieces), merged(missing)) << where;
        uint64_t allowed = 0;
        size_t index = 0;
        for (const byte_range& range : missing) {
            // A range yields at most size / smallest pieces but at least one, as a range below
            // `smallest` must still be fetched: 100 bytes at 30 allow 3, and 5 bytes at 10 allow
            // 1.
            allowed += std::max<uint64_t>(1, range.size() / smallest);
            uint64_t lo = UINT64_MAX, hi = 0;
            // `index` carries on from range to range, which relies on the pieces coming in
            // ascending order; a piece across a range's end would stop the walk and show up in the
            // check after the loop.
            for (; index < pieces.size() && pieces[index].end <= range.end; ++index) {
                ASSERT_GE(pieces[index].begin, range.begin) << where;
                ASSERT_FALSE(pieces[index].empty()) << where;
                lo = std::min(lo, pieces[index].size());
                hi = std::max(hi, pieces[index].size());
                // A piece equal to its range was not split, so it may be smaller than `smallest`.
                if (!(pieces[index] == range)) {
                    ASSERT_GE(pieces[index].size(), smallest) << where;
                }
            }
            ASSERT_LE(hi - lo, 1u) << where;
        }
        ASSERT_EQ(index, pieces.size()) << where;
        // No range can be dropped, so the number wanted is never below the number of ranges; the
        // sizes may then allow fewer than `parts`.
        const uint64_t wanted = std::max<uint64_t>(parts, missing.size());
        EXPECT_EQ(pieces.size(), std::min(wanted, allowed)) << where;
    }
}

struct takeover_case {
    const char* name;
    ranges open;
    uint64_t smallest;
    std::optional<takeover> expected;
};
void PrintTo(const takeover_case& row, std::ostream* out) { *out << row.name; }

class TakeHalfOfLargest : public testing::TestWithParam<takeover_case> {};

TEST_P(TakeHalfOfLargest, SplitsTheLargestOpenPiece) {
    const takeover_case& row = GetParam();
    const std::optional<takeover> got = take_half_of_largest(row.open, row.smallest);
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (!got)
        return;
    EXPECT_EQ(got->donor, row.expected->donor);
    EXPECT_EQ(got->taken, row.expected->taken);
    EXPECT_EQ(got->donor_end, row.expected->donor_end);
}

// The donor keeps the front and the taker gets the back, cut at the rounded-down middle: 0-21
// becomes 0-10 and 10-21. Both halves must reach `smallest`, so with 10 a piece of 20 can be split
// and one of 19 cannot.
INSTANTIATE_TEST_SUITE_P(
    Tables, TakeHalfOfLargest,
    testing::Values(takeover_case{"no_connections", {}, 10, std::nullopt},
                    takeover_case{"one_piece", {{0, 100}}, 10, takeover{0, {50, 100}, 50}},
                    takeover_case{"picks_the_largest", {{0, 10}, {100, 300}, {400, 450}}, 10,
                                  takeover{1, {200, 300}, 200}},
                    takeover_case{"first_of_equals", {{0, 50}, {100, 150}}, 10, takeover{0, {25, 50}, 25}},
                    takeover_case{"odd_size_donor_keeps_the_smaller_half", {{0, 21}}, 10, takeover{0, {10, 21}, 10}},
                    takeover_case{"exactly_twice_smallest", {{30, 50}}, 10, takeover{0, {40, 50}, 40}},
                    takeover_case{"just_under_twice_smallest", {{0, 19}, {50, 55}}, 10, std::nullopt},
                    takeover_case{"finished_connections", {{5, 5}, {9, 9}}, 0, std::nullopt},
                    takeover_case{"largest_too_small_means_none", {{0, 15}, {20, 30}}, 8, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
