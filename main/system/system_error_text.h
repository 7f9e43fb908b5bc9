#pragma once

#include <string>

namespace klipsa {

// The system's text for an errno value, as every message of ours words it.
std::string error_text(int error);

}  // namespace klipsa
