#pragma once

#include <string>

namespace klipsa {

// `name` inside `folder`, with exactly one "/" between them.
std::string joined_path(const std::string& folder, const std::string& name);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string& path);

// The working directory, or an empty text when it cannot be told.
std::string current_directory();

// `path` made absolute against the working directory of this moment.
std::string absolute_path(const std::string& path);

// The home directory: HOME, else the user's entry in the password database,
// else the current directory.
std::string home_directory();

}  // namespace klipsa
