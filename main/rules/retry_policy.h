#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace klipsa {

// What one request of a download brought to an end.
struct attempt_report {
    CURLcode code = CURLE_OK;
    long status = 0;              // of the answer that was taken, 0 when none arrived
    bool piece_complete = false;  // every byte it was to fetch is written
    bool missing_length = false;
    bool other_file = false;        // a ranged request answered with 200, another range or another total
    bool ranges_unusable = false;   // the first answer's range cannot be built on: one request for the whole
    bool ended_short = false;       // the answer ended cleanly where it said, before the bytes asked for
    bool ask_again = false;         // a late range answered with the whole file: the range is asked for once more
    bool invalid_head = false;      // folded onto nothing, or two lengths that disagree
    bool length_too_large = false;  // the announced length is more than a file can hold
    int write_error = 0;
};

enum class attempt_verdict { complete, go_on, retry, start_over, fail };

// The table of endings: a clean answer short of its part goes on at once,
// transient network faults and busy servers are retried, an answer that is not
// the part asked for starts over, the rest fails at once.
attempt_verdict judge(const attempt_report& report);

bool transient_status(long status);

// An attempt that brought fewer bytes than this costs a retry, even though it brought some: a server that
// trickles a byte now and then must not keep a download alive for ever. A line that drops every minute still
// brings this much at 1.1 KiB/s.
inline constexpr uint64_t least_progress = 64 * 1024;

bool spares_a_retry(uint64_t brought);

inline constexpr std::chrono::seconds longest_retry_wait{30};

// The wait before a retry: `first`, doubled for each earlier failure in a row,
// at most longest_retry_wait; a server's Retry-After counts up to that cap.
std::chrono::milliseconds retry_wait(int failures_in_a_row, std::chrono::milliseconds first,
                                     std::optional<std::chrono::seconds> retry_after);

}  // namespace klipsa
