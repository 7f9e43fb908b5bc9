/*
 * Checks how many bytes the next request should ask for, and how large the buffers of a connection
 * may be. Each row of the table fills a request_outlook through outlook() and compares the one
 * number that request_length() returns. The buffer test walks through the counts of running
 * connections and checks bounds as well as fixed values.
 */
#include "rules/request_length.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace klipsa;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kib = 1u << 10;
constexpr uint64_t mib = 1u << 20;

struct length_case {
    const char* name;
    request_outlook outlook;
    uint64_t expected;
};
void PrintTo(const length_case& row, std::ostream* out) { *out << row.name; }

// Leaving out the longest passes 0, which sets no bound: such rows expect up to 64 MiB. The
// smallest request is 256 KiB in every row.
request_outlook outlook(uint64_t left, uint64_t unasked, size_t connections, double rate,
                        std::chrono::microseconds round_trip, uint64_t longest = 0) {
    request_outlook o;
    o.longest = longest;
    o.left = left;
    o.unasked = unasked;
    o.connections = connections;
    o.rate = rate;
    o.round_trip = round_trip;
    o.smallest = 256 * kib;
    return o;
}

class RequestLength : public testing::TestWithParam<length_case> {};

TEST_P(RequestLength, FitsTheLinkAndWhatIsLeft) {
    EXPECT_EQ(request_length(GetParam().outlook), GetParam().expected);
}

// Worked rows: at 1 MiB/s with a round trip of 250 ms, sixteen trips take 4 s, hence 4 MiB. With
// 12 MiB free, four connections get 3 MiB each. When a share of 1 MiB would leave 100 KiB of the
// piece, less than the smallest request, the request takes those too.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLength,
    testing::Values(
        length_case{"one_connection_asks_for_all", outlook(64 * mib, 64 * mib, 1, 1e6, 50ms), 64 * mib},
        length_case{"little_while_the_rate_is_unknown", outlook(16 * mib, 32 * mib, 4, 0, 0us), 1 * mib},
        length_case{"a_second_at_the_measured_rate", outlook(16 * mib, 64 * mib, 4, 2.0 * mib, 10ms), 2 * mib},
        length_case{"sixteen_round_trips_on_a_long_link", outlook(16 * mib, 64 * mib, 4, 1.0 * mib, 250ms), 4 * mib},
        length_case{"a_share_of_the_free_bytes", outlook(16 * mib, 12 * mib, 4, 100.0 * mib, 1ms), 3 * mib},
        length_case{"never_less_than_the_smallest", outlook(16 * mib, 64 * mib, 4, 1000, 10ms), 256 * kib},
        length_case{"the_last_shares_shrink_with_the_free_bytes", outlook(2 * mib, 4 * mib, 4, 100.0 * mib, 1ms),
                    1 * mib},
        length_case{"a_rest_too_small_for_its_own_request_goes_along",
                    outlook(1 * mib + 100 * kib, 4 * mib, 4, 100.0 * mib, 1ms), 1 * mib + 100 * kib},
        length_case{"a_small_piece_in_one_request", outlook(200 * kib, 100 * mib, 4, 0, 0us), 200 * kib},
        length_case{"no_more_than_the_longest", outlook(16 * mib, 64 * mib, 4, 2.0 * mib, 100ms, 512 * kib), 512 * kib},
        length_case{"the_longest_bounds_an_unmeasured_one_too", outlook(16 * mib, 64 * mib, 4, 0, 0us, 512 * kib),
                    512 * kib},
        length_case{"a_rest_goes_along_past_the_longest",
                    outlook(512 * kib + 100 * kib, 64 * mib, 4, 2.0 * mib, 100ms, 512 * kib), 512 * kib + 100 * kib}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Each running connection holds a receive buffer and a gathered write of this size: one connection gets large
// ones, since every receive and write is a system call, while sixteen together stay within a few MiB.
TEST(ConnectionBuffer, LargeForOneAndBoundedForMany) {
    EXPECT_EQ(connection_buffer(1), 512 * kib);
    EXPECT_EQ(connection_buffer(0), connection_buffer(1));
    // Starting at 1 compares with connection_buffer(0), pinned above. The loop ends at sixteen
    // because there the floor and the total meet: 16 times 64 KiB is 1 MiB. Beyond that the floor
    // wins and the total grows.
    for (size_t running = 1; running <= 16; ++running) {
        SCOPED_TRACE(running);
        const size_t each = connection_buffer(running);
        EXPECT_LE(each, connection_buffer(running - 1));
        EXPECT_GE(each, 64 * kib);
        if (running > 1) {
            EXPECT_LE(running * each, 1 * mib);
        }
    }
    EXPECT_EQ(connection_buffer(16), 64 * kib);
    EXPECT_EQ(connection_buffer(100), 64 * kib);
}
