#pragma once

#include "system/handles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace klipsa {

// The two ways a list file of page addresses is read.
enum class list_rules {
    // The window's: every line is an entry as it stands, without one trailing "\n", so an empty line is an
    // entry too, and so is a last line without "\n". Only a regular file is taken.
    every_line,
    // The terminal's, as wget -i reads a list: blanks and carriage returns around each address are
    // trimmed, and lines left empty or starting with "#" are skipped. "-" is standard input, and a pipe
    // or a device is read like a file.
    addresses_only,
};

// No address is this long: a longer line ends the reading, so a file without line breaks cannot fill memory.
inline constexpr size_t longest_list_line = 64u << 10;
// The terminal keeps every address before its first fetch: a list that goes on past this is refused.
inline constexpr uint64_t largest_address_list = 16u << 20;

// One list file, read a piece at a time, its entries taken one by one.
class address_list {
public:
    address_list(const std::string& path, list_rules rules);
    // A descriptor already open (a memory file in the fuzz target), read by the same rules.
    address_list(unique_fd fd, list_rules rules);

    // The next entry; false at the end of the list, or when it cannot be read on (problem() then says why).
    bool next(std::string& entry);
    // Why the list cannot be opened or read on; empty while it can.
    const std::string& problem() const { return problem_; }

private:
    bool read_more();

    unique_fd owned_;
    int fd_ = -1;
    list_rules rules_;
    std::string buffer_;
    size_t start_ = 0;  // in buffer_: the first byte not yet taken
    bool at_end_ = false;
    uint64_t bytes_read_ = 0;
    uint64_t line_ = 0;
    std::string problem_;
};

// Adds the entries of the list file `path` by the terminal's rules to `into`; false with `problem` set when
// it cannot be read to its end.
bool read_address_list(const std::string& path, std::vector<std::string>& into, std::string& problem);

}  // namespace klipsa
