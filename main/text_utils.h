#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klipsa {

// Without the blanks (space, tab, line breaks, vertical tab, form feed) at both ends.
std::string_view trimmed(std::string_view text);

// Every `from` replaced by `to`, left to right; replaced text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A plain run of decimal digits that fits in 64 bits, as a header's length is written.
std::optional<uint64_t> parse_decimal(std::string_view text);

}  // namespace klipsa
