#pragma once

#include <string>

namespace klipsa {

// Bytes from a page or a list as a widget takes them: valid UTF-8 (a bad
// byte becomes U+FFFD), control characters as blanks, at most `most`
// characters, an ellipsis where it was cut.
std::string shown_text(const std::string& bytes, size_t most = 200);

}  // namespace klipsa
