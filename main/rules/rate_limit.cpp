#include "rules/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace klipsa {
namespace {

// What the bucket holds at most: the bytes of this long at the rate, so a pause
// of the whole download is never made up for by a burst afterwards.
constexpr double bucket_seconds = 0.05;
// Enough for loopback at full speed; smaller ones leave more in the socket when a hand-over ends a
// request, larger ones cost sixteen connections megabytes.
constexpr long usual_buffer = 128L << 10;
constexpr long smallest_buffer = 1024;  // libcurl's own lower bound

}  // namespace

rate_limit::rate_limit(uint64_t rate, clock::time_point now)
    : rate_(rate),
      capacity_(std::max(1.0, static_cast<double>(rate) * bucket_seconds)),
      tokens_(capacity_),
      filled_at_(now) {}

void rate_limit::fill(clock::time_point now) {
    if (now <= filled_at_)
        return;
    const double seconds = std::chrono::duration<double>(now - filled_at_).count();
    tokens_ = std::min(capacity_, tokens_ + seconds * static_cast<double>(rate_));
    filled_at_ = now;
}

bool rate_limit::allows(clock::time_point now) {
    if (!limited())
        return true;
    fill(now);
    return tokens_ > 0;
}

std::chrono::milliseconds rate_limit::wait(clock::time_point now) {
    if (allows(now))
        return std::chrono::milliseconds(0);
    const double seconds = (1.0 - tokens_) / static_cast<double>(rate_);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

long rate_limit::receive_buffer(uint64_t rate) {
    if (rate == 0)
        return usual_buffer;
    // A thirty-second of a second's bytes: one reading owes at most about 3 % of a second.
    return static_cast<long>(std::clamp<uint64_t>(rate / 32, smallest_buffer, usual_buffer));
}

}  // namespace klipsa
