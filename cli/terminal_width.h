#pragma once

#include <cstddef>

namespace klipsa {

// From now on a change of the terminal's size is noticed (SIGWINCH).
void follow_terminal_width();

// The columns of the terminal on standard error, read again after each change
// of its size; 0 when it tells none.
size_t terminal_columns();

}  // namespace klipsa
