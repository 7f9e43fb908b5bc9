/*
 * Holds stdout's lock across text, newline and flush, so other threads' stdio output cannot split
 * a line.
 */
#include "console.h"

#include <cstdio>

namespace klipsa {

void print_line(std::string_view line) {
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace klipsa
