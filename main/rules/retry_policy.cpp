/*
 * Decides from the report of one finished request what the download does next, and how long a
 * retry waits. Nothing is stored between calls. judge takes the first condition that matches, so
 * the order of its tests is part of the rules.
 */
#include "rules/retry_policy.h"

#include <algorithm>

namespace klipsa {

bool transient_status(long status) {
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

attempt_verdict judge(const attempt_report& report) {
    if (report.piece_complete)
        return attempt_verdict::complete;
    // A write error is excluded here so that it reaches the failing test below.
    if ((report.ended_short || report.ask_again) && !report.write_error)
        return attempt_verdict::go_on;
    if (report.write_error || report.missing_length || report.length_too_large)
        return attempt_verdict::fail;
    if (report.other_file || report.ranges_unusable)
        return attempt_verdict::start_over;
    if (report.invalid_head)
        return attempt_verdict::retry;
    // The status goes before the curl code: a 404 whose body arrives whole ends with CURLE_OK,
    // which the switch would retry.
    if (report.status >= 400)
        return transient_status(report.status) ? attempt_verdict::retry : attempt_verdict::fail;
    switch (report.code) {
    case CURLE_OK:  // the answer ended before its part was complete
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return attempt_verdict::retry;
    default:
        return attempt_verdict::fail;
    }
}

bool spares_a_retry(uint64_t brought) { return brought >= least_progress; }

std::chrono::milliseconds retry_wait(int failures_in_a_row, std::chrono::milliseconds first,
                                     std::optional<std::chrono::seconds> retry_after) {
    const std::chrono::milliseconds cap = longest_retry_wait;
    std::chrono::milliseconds wait = std::min(first, cap);
    // From 1 s, four failures give 8 s and six give 30 s, as 32 is capped. Stopping at the cap
    // also keeps the doubling from overflowing.
    for (int i = 1; i < failures_in_a_row && wait < cap; ++i)
        wait = std::min(wait * 2, cap);
    // Retry-After can only lengthen the wait.
    if (retry_after)
        wait = std::max(wait, std::min<std::chrono::milliseconds>(*retry_after, cap));
    return wait;
}

}  // namespace klipsa
