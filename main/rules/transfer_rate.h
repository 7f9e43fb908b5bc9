#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace klipsa {

// Rate smoothed over the last few seconds of polled samples; the front ends feed it what they poll.
class rate_meter {
public:
    explicit rate_meter(std::chrono::milliseconds window = std::chrono::seconds(5));
    // bytes: the total so far; a smaller total than before (a restart from 0) resets the meter
    void sample(std::chrono::steady_clock::time_point now, uint64_t bytes);
    // None until two samples at least 0.5 s apart exist.
    std::optional<double> bytes_per_second() const;
    // Rounded up; none without a rate or when the rate is 0.
    std::optional<std::chrono::seconds> time_left(uint64_t total) const;

private:
    struct point {
        std::chrono::steady_clock::time_point when;
        uint64_t bytes;
    };
    std::chrono::milliseconds window_;
    // The newest samples, and the last one older than the window, so that a slow poll still spans it.
    std::deque<point> samples_;
};

// "0:16", "12:05", "1:02:03": the time left as the status lines show it.
std::string format_time_left(std::chrono::seconds left);

}  // namespace klipsa
