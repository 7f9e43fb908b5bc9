/*
 * Checks three decisions a download makes after an attempt: what to do next, how long to wait
 * first, and whether the bytes brought spare a retry. Each decision has a row type, an empty
 * fixture that carries one row, a single test body and a table of rows. Reports for the first
 * table are built by nesting small helpers, starting from a curl code and a status and then adding
 * a flag or a write error. The functions under test get their whole input as arguments, so rows
 * share no state and may run in any order.
 */
#include "rules/retry_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace klipsa;
using namespace std::chrono_literals;

namespace {

struct verdict_case {
    const char* name;
    attempt_report report;
    attempt_verdict expected;
};
// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the row type. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const verdict_case& row, std::ostream* out) { *out << row.name; }

// The status defaults to 206, the answer to a range request, so rows spell out a status only where
// it differs, with 0 in rows such as "no_connection".
attempt_report ended(CURLcode code, long status = 206) {
    attempt_report report;
    report.code = code;
    report.status = status;
    return report;
}

// Takes the report by value and returns the changed copy, which lets calls nest. The flag is
// chosen by a pointer to member, so one helper serves every bool of the report.
attempt_report with(attempt_report report, bool attempt_report::*flag) {
    report.*flag = true;
    return report;
}

attempt_report write_failed(attempt_report report, int error) {
    report.write_error = error;
    return report;
}

class Judge : public testing::TestWithParam<verdict_case> {};

TEST_P(Judge, TellsWhatComesNext) { EXPECT_EQ(judge(GetParam().report), GetParam().expected); }

using v = attempt_verdict;

// Several rows differ in one input only, and that pins which input wins. A short answer that curl
// ended cleanly goes on, but the same report with a write error fails; CURLE_OK with no flag set
// is a retry, not a success. The lambda turns row names into test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, Judge,
    testing::Values(
        // The connection is ended by us once its piece is written: libcurl then says "write error".
        verdict_case{"complete_even_when_ended_early", with(ended(CURLE_WRITE_ERROR), &attempt_report::piece_complete),
                     v::complete},
        verdict_case{"clean_short_answer", with(ended(CURLE_OK), &attempt_report::ended_short), v::go_on},
        verdict_case{"short_answer_not_written", write_failed(with(ended(CURLE_OK), &attempt_report::ended_short), 28),
                     v::fail},
        verdict_case{"full_disk", write_failed(ended(CURLE_WRITE_ERROR), 28), v::fail},
        verdict_case{"no_length", with(ended(CURLE_WRITE_ERROR, 200), &attempt_report::missing_length), v::fail},
        verdict_case{"another_file", with(ended(CURLE_WRITE_ERROR), &attempt_report::other_file), v::start_over},
        verdict_case{"ranges_unusable", with(ended(CURLE_WRITE_ERROR), &attempt_report::ranges_unusable),
                     v::start_over},
        verdict_case{"whole_file_for_a_late_range", with(ended(CURLE_WRITE_ERROR, 200), &attempt_report::ask_again),
                     v::go_on},
        verdict_case{"invalid_head", with(ended(CURLE_WRITE_ERROR, 200), &attempt_report::invalid_head), v::retry},
        verdict_case{"length_no_file_holds", with(ended(CURLE_WRITE_ERROR, 200), &attempt_report::length_too_large),
                     v::fail},
        verdict_case{"not_found", ended(CURLE_WRITE_ERROR, 404), v::fail},
        verdict_case{"forbidden", ended(CURLE_WRITE_ERROR, 403), v::fail},
        verdict_case{"busy", ended(CURLE_WRITE_ERROR, 503), v::retry},
        verdict_case{"too_many_requests", ended(CURLE_WRITE_ERROR, 429), v::retry},
        verdict_case{"request_timeout", ended(CURLE_WRITE_ERROR, 408), v::retry},
        verdict_case{"bad_gateway", ended(CURLE_WRITE_ERROR, 502), v::retry},
        verdict_case{"body_ended_before_its_part", ended(CURLE_OK), v::retry},
        verdict_case{"no_connection", ended(CURLE_COULDNT_CONNECT, 0), v::retry},
        verdict_case{"stalled", ended(CURLE_OPERATION_TIMEDOUT), v::retry},
        verdict_case{"cut", ended(CURLE_PARTIAL_FILE), v::retry},
        verdict_case{"reset", ended(CURLE_RECV_ERROR), v::retry},
        verdict_case{"empty_answer", ended(CURLE_GOT_NOTHING, 0), v::retry},
        verdict_case{"unknown_host", ended(CURLE_COULDNT_RESOLVE_HOST, 0), v::fail},
        verdict_case{"too_many_redirects", ended(CURLE_TOO_MANY_REDIRECTS, 302), v::fail},
        verdict_case{"head_too_long", ended(CURLE_OUT_OF_MEMORY, 0), v::fail}),
    [](const auto& info) { return std::string(info.param.name); });

struct wait_case {
    const char* name;
    int failures_in_a_row;
    std::chrono::milliseconds first;
    // No value means the server named no wait; 0s is a wait it did name, and the table has a row
    // for each.
    std::optional<std::chrono::seconds> retry_after;
    std::chrono::milliseconds expected;
};
void PrintTo(const wait_case& row, std::ostream* out) { *out << row.name; }

class RetryWait : public testing::TestWithParam<wait_case> {};

// The expected wait is the larger of the doubled first wait and the server's wish, cut to 30 s.
// With four failures, a first wait of 1 s and a wish of 2 s, doubling gives 1, 2, 4, 8, so 8 s
// stands.
TEST_P(RetryWait, DoublesUpToItsCap) {
    const wait_case& row = GetParam();
    EXPECT_EQ(retry_wait(row.failures_in_a_row, row.first, row.retry_after), row.expected);
}

// Six failures would double 1 s to 32 s, hence the cap at 30 s. The row with 1000 failures asks
// for a power of two no integer type here could hold, so the doubling must stop early. The cap
// also binds a first wait of 45 s and a server that asks for an hour.
INSTANTIATE_TEST_SUITE_P(
    Waits, RetryWait,
    testing::Values(wait_case{"none_failed_yet", 0, 1s, std::nullopt, 1s},
                    wait_case{"first_failure", 1, 1s, std::nullopt, 1s},
                    wait_case{"second", 2, 1s, std::nullopt, 2s},
                    wait_case{"third", 3, 1s, std::nullopt, 4s},
                    wait_case{"sixth_reaches_the_cap", 6, 1s, std::nullopt, 30s},
                    wait_case{"many", 1000, 1s, std::nullopt, 30s},
                    wait_case{"short_first_wait", 3, 20ms, std::nullopt, 80ms},
                    wait_case{"first_wait_over_the_cap", 1, 45s, std::nullopt, 30s},
                    wait_case{"server_asks_longer", 1, 1s, 10s, 10s},
                    wait_case{"server_asks_shorter", 4, 1s, 2s, 8s},
                    wait_case{"server_asks_an_hour", 1, 1s, 3600s, 30s},
                    wait_case{"server_asks_nothing", 2, 1s, 0s, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

struct progress_case {
    const char* name;
    uint64_t brought;
    bool expected;
};
void PrintTo(const progress_case& row, std::ostream* out) { *out << row.name; }

class AttemptProgress : public testing::TestWithParam<progress_case> {};

TEST_P(AttemptProgress, OnlyAFloorOfBytesSparesARetry) {
    EXPECT_EQ(spares_a_retry(GetParam().brought), GetParam().expected);
}

// The two middle rows sit on either side of the limit: 65535 bytes do not spare a retry, 65536 do,
// so the comparison includes the floor itself.
INSTANTIATE_TEST_SUITE_P(Bytes, AttemptProgress,
                         testing::Values(progress_case{"nothing", 0, false}, progress_case{"one_byte", 1, false},
                                         progress_case{"just_under", 64 * 1024 - 1, false},
                                         progress_case{"the_floor", 64 * 1024, true},
                                         progress_case{"a_mebibyte", 1024 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
