#pragma once

#include <string_view>

namespace klipsa {

// Writes one line to standard output at once, so the log keeps its order
// when a worker thread and the front end both write. Titles, links and
// answers of servers go into these lines, so every control byte in `line`
// is shown as an escape (escape_controls), a line break too.
void print_line(std::string_view line);

// A text of the program's own that spans lines: each line as print_line prints it.
void print_lines(std::string_view text);

// As print_line, on standard error.
void print_error_line(std::string_view line);

// Draws `line` over the one the cursor is on, on standard error, and clears
// what is left of it: the terminal's progress line.
void redraw_error_line(std::string_view line);

}  // namespace klipsa
