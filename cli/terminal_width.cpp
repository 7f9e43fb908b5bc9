/*
 * Keeps the width of the terminal on standard error cached and asks the kernel again only after
 * the SIGWINCH handler has raised a flag, which starts raised so that the first call asks.
 */
#include "terminal_width.h"

#include "signal_handler.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace klipsa {
namespace {

std::atomic<bool> resized{true};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_resize(int) { resized.store(true); }

}  // namespace

void follow_terminal_width() { on_signal(SIGWINCH, on_resize, SA_RESTART); }

size_t terminal_columns() {
    static size_t columns = 0;
    if (resized.exchange(false)) {
        winsize size{};
        columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return columns;
}

}  // namespace klipsa
