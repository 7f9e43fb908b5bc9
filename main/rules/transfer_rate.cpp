/*
 * Derives a transfer rate and the time left from samples of a running byte total, and formats that
 * time. The rate is the slope between the oldest and newest sample kept, so sample has to be
 * called regularly for the other figures to follow.
 */
#include "rules/transfer_rate.h"

#include <cmath>
#include <cstdio>

namespace klipsa {

rate_meter::rate_meter(std::chrono::milliseconds window) : window_(window) {}

void rate_meter::sample(std::chrono::steady_clock::time_point now, uint64_t bytes) {
    if (!samples_.empty() && bytes < samples_.back().bytes)
        samples_.clear();
    samples_.push_back({now, bytes});
    // The front goes only if its successor is old enough too. With a 5 s window and samples at 0,
    // 4, 6 and 10 s, the one at 0 is dropped and the one at 4 stays, spanning 6 s.
    while (samples_.size() > 2 && samples_[1].when <= now - window_)
        samples_.pop_front();
}

std::optional<double> rate_meter::bytes_per_second() const {
    if (samples_.size() < 2)
        return std::nullopt;
    const std::chrono::duration<double> span = samples_.back().when - samples_.front().when;
    if (span < std::chrono::milliseconds(500))
        return std::nullopt;
    return static_cast<double>(samples_.back().bytes - samples_.front().bytes) / span.count();
}

std::optional<std::chrono::seconds> rate_meter::time_left(uint64_t total) const {
    const std::optional<double> rate = bytes_per_second();
    if (!rate || *rate <= 0)
        return std::nullopt;
    const uint64_t now = samples_.back().bytes;
    // A total already reached or passed leaves 0 seconds instead of wrapping.
    const double left = std::ceil(static_cast<double>(total > now ? total - now : 0) / *rate);
    // Beyond what a duration holds the figure means nothing anyway.
    const double longest = static_cast<double>(std::chrono::seconds::max().count()) / 2;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(left < longest ? left : longest));
}

std::string format_time_left(std::chrono::seconds left) {
    // Negative times show as 0:00.
    const long long all = left.count() > 0 ? static_cast<long long>(left.count()) : 0;
    char text[32];
    if (all >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", all / 3600, all / 60 % 60, all % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", all / 60, all % 60);
    return text;
}

}  // namespace klipsa
