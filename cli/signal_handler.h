#pragma once

#include <signal.h>

namespace klipsa {

// Installs a handler that only sets a flag; `flags` as for sigaction.
inline void on_signal(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace klipsa
