#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace klipsa {

// Longest file name most file systems take, in bytes.
inline constexpr size_t longest_file_name = 255;

// What a name that is only an extension (an empty title) gets in front of it.
inline constexpr const char* fallback_stem = "video";

// The download file name for a record's file name: every "/", NUL, other
// control byte, bidi control and byte that is no UTF-8 becomes "_" (a
// backslash escape is no name on FAT or exFAT),
// a leading "." becomes "_", a name that is only an extension gets
// fallback_stem before it, and a name too long for the file system is
// shortened before its extension.
std::string flat_file_name(std::string name);

// `path` with `suffix` after its name; a name too long for that is shortened
// first (on a character boundary), the same way each time.
std::string suffixed_path(const std::string& path, std::string_view suffix);

// "<target>.part" beside the target, shortened as suffixed_path does, so a later run finds the part again.
std::string part_path_for(const std::string& target);

}  // namespace klipsa
