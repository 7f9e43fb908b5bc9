#pragma once

#include <chrono>

namespace klipsa {

// Bounds on every exchange, so no server can keep a worker waiting forever.
struct time_limits {
    std::chrono::milliseconds connect{std::chrono::seconds(20)};
    // No byte at all for this long ends the transfer.
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    // Whole page or check exchanges of the resolver; never applied to downloads.
    std::chrono::milliseconds exchange{std::chrono::minutes(2)};
};

}  // namespace klipsa
