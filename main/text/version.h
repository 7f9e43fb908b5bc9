#pragma once

#include <string>
#include <vector>

namespace klipsa {

// "klipsa" and the project version, never translated.
std::string version_line();

// Whether the arguments before any "--" hold "--version".
bool asks_for_version(const std::vector<std::string>& args);

}  // namespace klipsa
