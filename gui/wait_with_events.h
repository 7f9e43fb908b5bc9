#pragma once

#include <chrono>
#include <functional>

namespace klipsa {

// Handles the toolkit events that are pending, never waiting for new ones.
void handle_pending_events();

// Keeps the interface alive while a worker runs: handles pending events,
// sleeps `interval` and calls `step` (when given) until `done` holds, then
// handles what is left.
void wait_with_events(const std::function<bool()>& done, std::chrono::milliseconds interval,
                      const std::function<void()>& step = {});

}  // namespace klipsa
