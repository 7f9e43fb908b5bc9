#include "rules/piece_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

using namespace klipsa;

namespace klipsa {
void PrintTo(const byte_range& range, std::ostream* out) { *out << '[' << range.begin << ", " << range.end << ')'; }
}  // namespace klipsa

namespace {

using ranges = std::vector<byte_range>;

constexpr uint64_t mib = 1u << 20;

// What is still to come of each piece, in the table's order.
ranges open_of(const piece_table& table) {
    ranges out;
    for (const piece& p : table.pieces())
        out.push_back({p.next, p.end});
    return out;
}

struct spread_case {
    const char* name;
    uint64_t first_end;        // what the first request asked for
    uint64_t first_next;       // where its answer stands
    bool first_done;
    uint64_t total;
    size_t connections;
    ranges expected;
    uint64_t first_asked = 0;  // where its request ends, when not at first_end
};
void PrintTo(const spread_case& row, std::ostream* out) { *out << row.name; }

class Spread : public testing::TestWithParam<spread_case> {};

TEST_P(Spread, SharesOutWhatTheFirstAnswerLeaves) {
    const spread_case& row = GetParam();
    piece_table table;
    const auto first = table.add({0, row.first_end});
    table.hold(first, row.first_end);
    table.track(first, row.first_next, row.first_next, row.first_asked ? row.first_asked : row.first_end);
    if (row.first_done) {
        table.track(first, row.first_end, row.first_end, row.first_end);
        table.release(first, row.first_end);
        table.finish(first);
    }
    table.spread(row.total, row.connections, 256 * 1024, 4 * mib);
    EXPECT_EQ(open_of(table), row.expected);
    EXPECT_EQ(table[first].done, row.first_done);
    for (size_t i = 1; i < table.size(); ++i) {
        EXPECT_FALSE(table[i].held);
        EXPECT_EQ(table[i].written, table[i].next) << "piece " << i;
        EXPECT_EQ(table[i].recorded, table[i].next) << "piece " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Spread,
    testing::Values(
        // The answer's own piece is cut down to the first of four: nothing is fetched twice.
        spread_case{"under_way_four_connections", 4 * mib, 1000, false, 16 * mib, 4,
                    {{1000, 4195054}, {4195054, 8389108}, {8389108, 12583162}, {12583162, 16 * mib}}},
        spread_case{"first_already_complete", 4 * mib, 4 * mib, true, 16 * mib, 4,
                    {{4 * mib, 4 * mib}, {4 * mib, 7 * mib}, {7 * mib, 10 * mib}, {10 * mib, 13 * mib},
                     {13 * mib, 16 * mib}}},
        spread_case{"one_connection_keeps_one_piece", 4 * mib, 1000, false, 16 * mib, 1, {{1000, 16 * mib}}},
        spread_case{"one_connection_after_a_complete_first", 4 * mib, 4 * mib, true, 16 * mib, 1,
                    {{4 * mib, 4 * mib}, {4 * mib, 16 * mib}}},
        spread_case{"a_small_rest_stays_with_the_first", 4 * mib, 2 * mib, false, 5 * mib, 4, {{2 * mib, 5 * mib}}},
        spread_case{"whole_file_in_the_first_answer", 3 * mib, 10, false, 3 * mib, 4, {{10, 3 * mib}}},
        spread_case{"nothing_left_after_a_complete_whole", 3 * mib, 3 * mib, true, 3 * mib, 4,
                    {{3 * mib, 3 * mib}}},
        // A share smaller than the first request: the request is not cut, the others share the rest.
        spread_case{"a_first_request_longer_than_a_share", 4 * mib, 1000, false, 8 * mib, 4,
                    {{1000, 4 * mib}, {4 * mib, 5592406}, {5592406, 6990507}, {6990507, 8 * mib}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Spread, LeavesSeveralPiecesAsTheyStand) {
    piece_table table;
    table.add({0, 100});
    table.add({500, 16 * mib});
    table.spread(16 * mib, 4, 10, 1000);
    EXPECT_EQ(open_of(table), (ranges{{0, 100}, {500, 16 * mib}}));
}

struct hand_over_case {
    const char* name;
    ranges open;        // per piece, [next, end)
    std::vector<bool> done;
    size_t idle;
    uint64_t smallest;
    std::optional<size_t> donor;
    ranges expected;    // the table afterwards
    std::vector<uint64_t> asked = {};  // per piece, where its request ends; at its end when not given
    std::vector<double> rates = {};    // per piece, bytes per second; unknown when not given
    std::vector<bool> unheld = {};     // pieces waiting for a retry
    uint64_t least_cut = 0;            // as smallest when not given
};
void PrintTo(const hand_over_case& row, std::ostream* out) { *out << row.name; }

class HandOver : public testing::TestWithParam<hand_over_case> {};

TEST_P(HandOver, GivesHalfOfTheLargestToTheIdle) {
    const hand_over_case& row = GetParam();
    piece_table table;
    for (size_t i = 0; i < row.open.size(); ++i) {
        const auto id = table.add({0, row.open[i].end});
        const uint64_t asked = i < row.asked.size() ? row.asked[i] : row.open[i].end;
        table.hold(id, asked);
        table.track(id, row.open[i].begin, row.open[i].begin, asked);
        table[id].rate = i < row.rates.size() ? row.rates[i] : 0;
        if (row.done[i]) {
            table.track(id, row.open[i].end, row.open[i].end, row.open[i].end);
            table.release(id, row.open[i].end);
            table.finish(id);
        } else if (i < row.unheld.size() && row.unheld[i]) {
            table.release(id, row.open[i].begin);
        }
    }
    const auto handed =
        table.hand_over(row.idle, row.smallest, std::chrono::seconds(5), row.least_cut ? row.least_cut : row.smallest);
    ASSERT_EQ(handed.has_value(), row.donor.has_value());
    EXPECT_EQ(open_of(table), row.expected);
    if (!handed)
        return;
    EXPECT_EQ(handed->donor, *row.donor);
    EXPECT_EQ(handed->taken, row.open.size());
    EXPECT_EQ(table[handed->donor].held, !(*row.donor < row.unheld.size() && row.unheld[*row.donor]));
    EXPECT_FALSE(table[handed->taken].held);
    EXPECT_FALSE(table[handed->taken].done);
    EXPECT_EQ(table[handed->taken].rate, table[row.idle].rate);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, HandOver,
    testing::Values(
        hand_over_case{"largest_of_the_busy", {{0, 0}, {100, 300}, {400, 1000}}, {true, false, false}, 0, 10, 2,
                       {{0, 0}, {100, 300}, {400, 700}, {700, 1000}}},
        hand_over_case{"the_idle_is_no_donor", {{0, 1000}, {1000, 1100}}, {false, false}, 0, 10, 1,
                       {{0, 1000}, {1000, 1050}, {1050, 1100}}},
        hand_over_case{"done_pieces_are_no_donors", {{0, 0}, {0, 900}, {0, 20}}, {true, true, false}, 0, 5, 2,
                       {{0, 0}, {900, 900}, {0, 10}, {10, 20}}},
        hand_over_case{"too_small_to_share", {{0, 0}, {100, 119}}, {true, false}, 0, 10, std::nullopt,
                       {{0, 0}, {100, 119}}},
        hand_over_case{"nothing_open", {{0, 0}, {5, 5}}, {true, true}, 0, 1, std::nullopt, {{0, 0}, {5, 5}}},
        // Requests that ask for part of their piece: the rest is shared, no request is cut.
        hand_over_case{"the_unasked_rest_leaving_both_alike", {{0, 0}, {100, 1100}}, {true, false}, 0, 10, 1,
                       {{0, 0}, {100, 600}, {600, 1100}}, {0, 200}},
        hand_over_case{"all_that_is_unasked_when_less_than_half", {{0, 0}, {100, 1100}}, {true, false}, 0, 10, 1,
                       {{0, 0}, {100, 900}, {900, 1100}}, {0, 900}},
        hand_over_case{"the_most_unasked_not_the_largest", {{0, 0}, {0, 1000}, {0, 900}}, {true, false, false}, 0, 10,
                       2, {{0, 0}, {0, 1000}, {0, 450}, {450, 900}}, {0, 950, 100}},
        hand_over_case{"a_waiting_piece_is_split_in_half", {{0, 0}, {100, 300}}, {true, false}, 0, 10, 1,
                       {{0, 0}, {100, 200}, {200, 300}}, {0, 100}, {}, {false, true}},
        hand_over_case{"a_short_unasked_rest_is_left", {{0, 0}, {100, 1000}}, {true, false}, 0, 10, std::nullopt,
                       {{0, 0}, {100, 1000}}, {0, 995}, {0, 1000}},
        // With nothing unasked only a request with long to go at its rate is cut, in half.
        hand_over_case{"a_slow_request_is_cut", {{0, 0}, {100, 1100}}, {true, false}, 0, 10, 1,
                       {{0, 0}, {100, 600}, {600, 1100}}, {}, {0, 100}},
        hand_over_case{"a_fast_request_is_not_cut", {{0, 0}, {100, 1100}}, {true, false}, 0, 10, std::nullopt,
                       {{0, 0}, {100, 1100}}, {}, {0, 1000}},
        // A cut may take less than the smallest request: at the file's end a slow tail is worth sharing.
        hand_over_case{"a_slow_tail_shorter_than_two_pieces_is_cut", {{0, 0}, {100, 110}}, {true, false}, 0, 10, 1,
                       {{0, 0}, {100, 105}, {105, 110}}, {}, {0, 1}, {}, 4},
        hand_over_case{"a_tail_below_twice_the_least_cut_is_left", {{0, 0}, {100, 107}}, {true, false}, 0, 10,
                       std::nullopt, {{0, 0}, {100, 107}}, {}, {0, 1}, {}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Only written bytes are recorded, each once; what was fetched but not written comes again.
TEST(PieceTable, RecordsWhatIsWrittenOnceAndAsksAgainForTheRest) {
    piece_table table;
    const auto a = table.add({0, 1000});
    const auto b = table.add({1000, 2000});
    table.hold(a, 1000);
    table.hold(b, 2000);
    table.track(a, 600, 400, 1000);
    table.track(b, 1200, 1200, 2000);
    EXPECT_EQ(table.take_unrecorded(), (ranges{{0, 400}, {1000, 1200}}));
    EXPECT_EQ(table.take_unrecorded(), ranges{});
    EXPECT_EQ(table.missing(), 400u + 800u);

    table.release(a, 500);
    EXPECT_FALSE(table[a].held);
    EXPECT_EQ(open_of(table)[a], (byte_range{500, 1000}));
    EXPECT_EQ(table.missing(), 500u + 800u);
    EXPECT_TRUE(table.any_held());
    EXPECT_EQ(table.take_unrecorded(), (ranges{{400, 500}}));

    table.track(b, 2000, 2000, 2000);
    table.release(b, 2000);
    table.finish(b);
    EXPECT_FALSE(table.any_held());
    EXPECT_FALSE(table.all_done());
    EXPECT_EQ(table.take_unrecorded(), (ranges{{1200, 2000}}));
    table.finish(a);
    EXPECT_TRUE(table.all_done());
}

// A holder that went back before what it had written keeps what is in the file.
TEST(PieceTable, AReleaseNeverForgetsWrittenBytes) {
    piece_table table;
    const auto a = table.add({0, 1000});
    table.hold(a, 1000);
    table.track(a, 700, 700, 1000);
    table.release(a, 300);
    EXPECT_EQ(open_of(table), (ranges{{700, 1000}}));
    EXPECT_EQ(table.take_unrecorded(), (ranges{{0, 700}}));
}

}  // namespace
