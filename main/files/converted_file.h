#pragma once

#include <string>

namespace klipsa {

// The converted file's path for `input`: a name that ends in any one
// character and "flv" has those four replaced by `extension`; any other name
// has its extension replaced, or gets `extension` after it when it has none.
// An extension typed without its leading dot gets one.
std::string converted_name(const std::string& input, std::string extension);

// Where a conversion of `input` that wants `wanted` writes: `wanted` when
// nothing is there, or when the file there records the same page as `input`
// (an earlier conversion of this video, which it replaces); else the first
// numbered name ("Title (2).mp3") that is free in that way. Never `input`,
// nor another name of its file.
std::string conversion_target(const std::string& input, const std::string& wanted);

// Puts the link and the page that `from` records on `to` as well; 0 or the errno.
int copy_origin(const std::string& from, const std::string& to);

// Whether `output` holds a regular file of at least one byte that is not
// `input`'s file: only then may the input be deleted after a conversion.
bool can_replace_input(const std::string& input, const std::string& output);

}  // namespace klipsa
