#pragma once

#include <cstdint>
#include <string>

namespace klipsa {

// How reading a small file of ours ended.
enum class whole_file_end {
    read,
    failed,       // errno in `error`: opening, reading, or EISDIR for a folder
    not_regular,  // a device, FIFO or socket
    too_large,    // more than the bytes allowed
};

struct whole_file {
    whole_file_end end = whole_file_end::failed;
    int error = 0;
    std::string text;
};

// The contents of the file at `path` (a link followed) when it is a regular file of at most `most` bytes.
// Opened without blocking, so that a FIFO of that name cannot keep the program waiting for a writer.
whole_file read_whole_file(const std::string& path, uint64_t most);

}  // namespace klipsa
