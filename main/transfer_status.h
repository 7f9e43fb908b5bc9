#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace klipsa {

// "532 bytes", "12.3 kB", "45.6 MB", "1.2 GB": decimal units, one decimal.
std::string format_size(uint64_t bytes);

// The terminal's progress line: " 27% 12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left",
// shorter while the rate or the length is not known yet.
std::string progress_line(uint64_t arrived, uint64_t total, std::optional<double> rate,
                          std::optional<std::chrono::seconds> left);

// "Connection lost, trying again in 4 s (attempt 2 of 6)".
std::string retry_line(std::chrono::seconds wait, int attempt, int attempts);

}  // namespace klipsa
