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

// `text` as a terminal may show it: every C0 and C1 control byte, DEL and each
// bidi control (U+202A to U+202E, U+2066 to U+2069) written as a visible
// escape ("\x1b", "\u202e"), and each byte that is not part of a valid
// shortest-form UTF-8 character as "\xNN". Any other text comes back unchanged.
std::string escape_controls(std::string_view text);

// `text` with each byte or character that escape_controls would escape
// replaced by `with`: one `with` for a whole bidi control.
std::string replace_controls(std::string_view text, char with);

// A plain run of decimal digits that fits in 64 bits, as a header's length is written.
std::optional<uint64_t> parse_decimal(std::string_view text);

// A number as a playlist or a manifest writes it ("4", "3.5", "-0.25", "1e3"), the whole text, with "." before the
// fraction whatever the locale says: the window's setlocale must not change what a stream lasts.
std::optional<double> parse_number(std::string_view text);

// Whether `text` starts with `prefix`, ASCII letters of any case; `prefix` is in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// ASCII letters in lower case; bytes of other encodings stay as they are, whatever the locale.
std::string lower(std::string_view text);

}  // namespace klipsa
