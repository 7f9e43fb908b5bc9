#pragma once

#include <string>

namespace fake {

// A YouTube-like watch page: `title_line` in the head, `data_line` in a script.
std::string watch_page(const std::string& data_line, const std::string& title_line);

}  // namespace fake
