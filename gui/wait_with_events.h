#pragma once

#include <atomic>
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

// Waits as wait_with_events does, and passes `stop` on to the worker once it is set.
template <typename Worker>
void wait_for_worker(Worker& worker, const std::atomic<bool>& stop, const std::function<bool()>& done,
                     std::chrono::milliseconds interval, const std::function<void()>& step = {}) {
    bool passed_on = false;
    wait_with_events(
        [&] {
            if (!passed_on && stop.load()) {
                worker.request_stop();
                passed_on = true;
            }
            return done();
        },
        interval, step);
}

}  // namespace klipsa
