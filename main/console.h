#pragma once

#include <string_view>

namespace klipsa {

// Writes one line to standard output at once, so the log keeps its order
// when a worker thread and the front end both write.
void print_line(std::string_view line);

}  // namespace klipsa
