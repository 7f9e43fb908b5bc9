/*
 * Picks the poll interval and leaves the waiting itself to wait_with_events.
 */
#include "window_wait.h"

#include "wait_with_events.h"

using namespace std::chrono_literals;

namespace klipsa {

void window_wait::until(const std::function<bool()>& done, wait_kind kind, const std::function<void()>& step) {
    // A list's other waits stay at 10 ms.
    const bool list_progress = kind == wait_kind::progress && kind_ == flow_kind::list;
    wait_with_events(done, list_progress ? 5ms : 10ms, step);
}

}  // namespace klipsa
