#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The text of an HLS playlist's tags, shared by the readers of master and media playlists.
namespace klipsa::hls_text {

// An HLS attribute list, by upper-case name.
using attributes = std::map<std::string, std::string>;

bool starts_with(std::string_view text, std::string_view prefix);

// An attribute list (RFC 8216, 4.2): NAME=value pairs, where a quoted value may hold commas.
attributes attributes_of(std::string_view text);

std::optional<uint64_t> decimal(std::string_view text);

// The attribute's value, or an empty text when it is not there.
std::string attribute(const attributes& list, const char* name);

}  // namespace klipsa::hls_text
