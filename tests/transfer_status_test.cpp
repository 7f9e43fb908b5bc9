#include "text/transfer_status.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace std::chrono_literals;

namespace {

struct progress_case {
    const char* name;
    uint64_t arrived;
    uint64_t total;
    std::optional<double> rate;
    std::optional<std::chrono::seconds> left;
    const char* line;
};

void PrintTo(const progress_case& c, std::ostream* out) { *out << c.name; }

class ProgressLine : public testing::TestWithParam<progress_case> {};

TEST_P(ProgressLine, TellsThePercentageAndTheStatus) {
    const progress_case& c = GetParam();
    EXPECT_EQ(klipsa::progress_line(c.arrived, c.total, c.rate, c.left), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLine,
    testing::Values(progress_case{"no_answer_yet", 0, 0, std::nullopt, std::nullopt, "Waiting for the answer..."},
                    progress_case{"sizes_only", 999, 3100000, std::nullopt, std::nullopt, "  0% 999 bytes of 3.1 MB"},
                    progress_case{"all_known", 12300000, 45600000, 2100000.0, 16s,
                                  " 26% 12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left"},
                    progress_case{"rounded_up_to_the_next_unit", 999960, 999960, 1.0, 0s,
                                  "100% 1.0 MB of 1.0 MB, 1 bytes/s, 0:00 left"},
                    progress_case{"more_than_announced", 5000, 3000, std::nullopt, std::nullopt,
                                  "100% 5.0 kB of 3.0 kB"}),
    [](const testing::TestParamInfo<progress_case>& info) { return std::string(info.param.name); });

struct retry_case {
    const char* name;
    std::chrono::milliseconds wait;
    int attempt;
    int attempts;
    const char* text;
};

void PrintTo(const retry_case& c, std::ostream* out) { *out << c.wait.count() << " ms"; }

class RetryStatus : public testing::TestWithParam<retry_case> {};

TEST_P(RetryStatus, RoundsTheSecondsUp) {
    const retry_case& c = GetParam();
    EXPECT_EQ(klipsa::retry_status(c.wait, c.attempt, c.attempts), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryStatus,
    testing::Values(retry_case{"whole_seconds", 3000ms, 2, 6, "Connection lost, trying again in 3 s (attempt 2 of 6)"},
                    retry_case{"part_of_a_second", 2001ms, 3, 6, "Connection lost, trying again in 3 s (attempt 3 of 6)"},
                    retry_case{"just_before", 1ms, 2, 2, "Connection lost, trying again in 1 s (attempt 2 of 2)"},
                    retry_case{"due_already", -40ms, 2, 2, "Connection lost, trying again in 0 s (attempt 2 of 2)"}),
    [](const testing::TestParamInfo<retry_case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct narrow_case {
    const char* name;
    size_t columns;
    std::optional<double> rate;
    std::optional<std::chrono::seconds> left;
    const char* line;
    const char* segment = "";
};

void PrintTo(const narrow_case& c, std::ostream* out) { *out << c.columns << " columns"; }

class NarrowProgressLine : public testing::TestWithParam<narrow_case> {};

// " 26% 12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left" has 44 characters.
TEST_P(NarrowProgressLine, DropsTheTimeLeftThenTheRateThenCuts) {
    const narrow_case& c = GetParam();
    const std::string line = klipsa::progress_line_within(c.columns, 12300000, 45600000, c.rate, c.left, c.segment);
    EXPECT_EQ(line, c.line);
    if (c.columns > 0) {
        EXPECT_LT(line.size(), c.columns);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NarrowProgressLine,
    testing::Values(narrow_case{"no_limit", 0, 2100000.0, 16s, " 26% 12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left"},
                    narrow_case{"room_to_spare", 80, 2100000.0, 16s, " 26% 12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left"},
                    narrow_case{"one_column_short", 44, 2100000.0, 16s, " 26% 12.3 MB of 45.6 MB, 2.1 MB/s"},
                    narrow_case{"no_room_for_the_rate", 33, 2100000.0, 16s, " 26% 12.3 MB of 45.6 MB"},
                    narrow_case{"just_the_rate", 34, 2100000.0, 16s, " 26% 12.3 MB of 45.6 MB, 2.1 MB/s"},
                    narrow_case{"cut", 12, 2100000.0, 16s, " 26% 12.3 M"},
                    narrow_case{"rate_without_time_left_stays_out", 30, 2100000.0, std::nullopt,
                                " 26% 12.3 MB of 45.6 MB"},
                    // A stream's segment follows, and goes after the time left and the rate, before any cut.
                    narrow_case{"segment_with_room", 80, 2100000.0, 16s,
                                " 26% 12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left, segment 37 of 120", "segment 37 of 120"},
                    narrow_case{"segment_without_time_left", 63, 2100000.0, 16s,
                                " 26% 12.3 MB of 45.6 MB, 2.1 MB/s, segment 37 of 120", "segment 37 of 120"},
                    narrow_case{"segment_without_rate", 52, 2100000.0, 16s,
                                " 26% 12.3 MB of 45.6 MB, segment 37 of 120", "segment 37 of 120"},
                    narrow_case{"segment_goes_before_the_cut", 42, 2100000.0, 16s, " 26% 12.3 MB of 45.6 MB",
                                "segment 37 of 120"},
                    narrow_case{"segment_cut", 12, 2100000.0, 16s, " 26% 12.3 M", "segment 37 of 120"}),
    [](const testing::TestParamInfo<narrow_case>& info) { return std::string(info.param.name); });

TEST(CutToColumns, KeepsAWholeCharacterAndStaysUnderTheWidth) {
    EXPECT_EQ(klipsa::cut_to_columns("Verbindung unterbrochen", 0), "Verbindung unterbrochen");
    EXPECT_EQ(klipsa::cut_to_columns("Größe", 4), "Grö");
    EXPECT_EQ(klipsa::cut_to_columns("Größe", 6), "Größe");
    EXPECT_EQ(klipsa::cut_to_columns("Größe", 5), "Größ");
    EXPECT_EQ(klipsa::cut_to_columns("abc", 1), "");
}

TEST(NarrowProgressLineWaiting, IsCutToo) {
    EXPECT_EQ(klipsa::progress_line_within(10, 0, 0, std::nullopt, std::nullopt), "Waiting f");
    EXPECT_EQ(klipsa::progress_line_within(0, 0, 0, std::nullopt, std::nullopt, "segment 1 of 4"),
              "Waiting for the answer...");
}

}  // namespace

TEST(SegmentStatus, CountsTheSegmentUnderWay) {
    EXPECT_EQ(klipsa::segment_status(36, 120), "segment 37 of 120");
    EXPECT_EQ(klipsa::segment_status(0, 4), "segment 1 of 4");
    EXPECT_EQ(klipsa::segment_status(4, 4), "segment 4 of 4");
    EXPECT_EQ(klipsa::segment_status(0, 0), "");
}
