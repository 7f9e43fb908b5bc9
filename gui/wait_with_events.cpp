/*
 * Blocks its caller while GTK+ events still run, so another handler can be entered while an outer
 * one waits here.
 */
#include "wait_with_events.h"

#include <gtk/gtk.h>

#include <thread>

namespace klipsa {

void handle_pending_events() {
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

void wait_with_events(const std::function<bool()>& done, std::chrono::milliseconds interval,
                      const std::function<void()>& step) {
    // When `done` holds at once, there is no sleep and `step` is not called.
    while (!done()) {
        handle_pending_events();
        std::this_thread::sleep_for(interval);
        if (step)
            step();
    }
    handle_pending_events();
}

}  // namespace klipsa
