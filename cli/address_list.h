#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klipsa {

// The addresses of a list, one a line: one trailing "\n" is removed from each
// and nothing else is trimmed, so an empty line is an entry too, and so is a
// last line without "\n".
std::vector<std::string> list_entries(std::string_view text);

// Adds the entries of the list file `path` ("-": standard input) to `into`;
// false with `problem` set when it cannot be read.
bool read_address_list(const std::string& path, std::vector<std::string>& into, std::string& problem);

}  // namespace klipsa
