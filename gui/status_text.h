#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace klipsa {

// The status line of a transfer: "12.3 MB of 45.6 MB, 2.1 MB/s, 0:16 left",
// or only the sizes while the rate or the time left is not known.
std::string transfer_status(uint64_t arrived, uint64_t total, std::optional<double> rate,
                            std::optional<std::chrono::seconds> left);

// The status line while a download waits `wait` for its next try; the seconds are rounded up.
std::string retry_status(std::chrono::milliseconds wait, int attempt, int attempts);

}  // namespace klipsa
