#include "text/console.h"

#include "text/text_utils.h"

#include <cstdio>
#include <string>

namespace klipsa {
namespace {

// An empty view may hold no pointer, which fwrite must not be given.
void put(std::string_view text, std::FILE* to) {
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), to);
}

void write_at_once(std::FILE* to, std::string_view before, std::string_view line, std::string_view after) {
    const std::string shown = escape_controls(line);
    flockfile(to);
    put(before, to);
    put(shown, to);
    put(after, to);
    std::fflush(to);
    funlockfile(to);
}

}  // namespace

void print_line(std::string_view line) { write_at_once(stdout, {}, line, "\n"); }

void print_lines(std::string_view text) {
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        print_line(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return;
        start = end + 1;
    }
}

void print_error_line(std::string_view line) { write_at_once(stderr, {}, line, "\n"); }

void redraw_error_line(std::string_view line) { write_at_once(stderr, "\r", line, "\033[K"); }

}  // namespace klipsa
