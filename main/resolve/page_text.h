#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

namespace klipsa {

// Options for patterns over page bytes: every byte is one character, so
// binary junk or non-UTF-8 titles cannot make a pattern fail to compile or match.
RE2::Options byte_pattern_options();

// The first line of `text` in which `pattern` is found anywhere, or nothing.
// Lines end at each "\n"; a carriage return before it stays on its line. The
// pattern must not match a line break nor use "^" or "$": then one search of the whole text
// finds the same line as a search line by line, in a fraction of the time.
std::optional<std::string_view> grep(const RE2& pattern, std::string_view text);

// The run after the last "\"t\": \"" on the data line that ends at "\",".
std::optional<std::string> verification_code(std::string_view data_line);

// The first line holding "<title>" with "</title>" after it.
std::optional<std::string_view> title_line(std::string_view text);

// Text between the last `opening` that has a "</title>" after it and the
// last "</title>".
std::optional<std::string> title_between(std::string_view line, std::string_view opening);

// "&lt;", then "&gt;", then "&amp;"; nothing else.
std::string decode_title_entities(const std::string& title);

// Removes one known leading text (a blank, or the LiveLeak prefix) and one
// known site suffix, in a single left-to-right pass.
std::string clean_title(const std::string& title);

// The link of the last "Download von" anchor on the resolver's answer line.
std::optional<std::string> resolver_download_link(std::string_view line);

}  // namespace klipsa
