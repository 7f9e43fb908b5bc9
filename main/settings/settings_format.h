#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klipsa {

// Lower-case key to value, in file order.
using settings_keys = std::vector<std::pair<std::string, std::string>>;
// Section name to its keys, in file order.
using settings_sections = std::vector<std::pair<std::string, settings_keys>>;

struct parsed_settings {
    settings_sections sections;
    // Numbers (from 1) of the lines that were skipped because they are neither
    // a section header, a key line inside a section, a continuation nor a comment.
    std::vector<size_t> bad_lines;
};

// Reads the INI dialect of ~/.xklipsarc. Never fails: what it cannot use it
// skips and names in `bad_lines`.
parsed_settings parse_settings(std::string_view text);

// "[name]", one "key = value" line per key (a tab after each line break in a
// value), then an empty line, for every section.
std::string format_settings(const settings_sections& sections);

// The value of `key` (any case) in the section named exactly `section`, or null.
const std::string* find_setting(const settings_sections& sections, std::string_view section, std::string_view key);

// Sets `key` (stored in lower case), adding the section or the key at the end
// when missing; an existing key keeps its place.
void set_setting(settings_sections& sections, std::string_view section, std::string_view key, std::string value);

// 1, yes, true, on and 0, no, false, off, in any case; anything else is none.
std::optional<bool> parse_boolean(std::string_view word);

// A rate in bytes per second as wget reads --limit-rate: digits, perhaps with a
// fraction after a ".", then k or K for 1024, M or m for 1048576, G or g for
// 1073741824, rounded down to whole bytes, up to max_rate_range.highest; a
// fraction that comes to less than a byte, and anything else (a sign, blanks,
// another letter) is none.
std::optional<uint64_t> parse_rate(std::string_view text);
// The shortest text that parse_rate reads back as `rate`: "2M", "500k", "1000".
std::string rate_text(uint64_t rate);

}  // namespace klipsa
