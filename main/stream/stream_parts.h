#pragma once

#include "system/handles.h"

#include <cstddef>
#include <string>
#include <vector>

// A stream's part files, and what their first bytes make of them at the end.
namespace klipsa::stream_parts {

// Where each part of a track goes; the second is the sound when it is apart.
std::string part_name(const std::string& stem, size_t track);

// A part file of ours to continue, or a fresh one: never a link, nor another user's file. Throws failed_step.
unique_fd open_part(const std::string& path, bool fresh);

// The first bytes of the file, which tell its container.
std::string first_bytes_of(int fd);

enum class container { ts, mp4, aac };

container container_of(const std::string& first);

const char* extension_of(container kind);

// Syncs the folder that holds `path`; 0 or the errno.
int sync_folder(const std::string& path);

}  // namespace klipsa::stream_parts
