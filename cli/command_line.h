#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klipsa {

struct command_line {
    std::vector<std::string> addresses;
    bool help = false;
    bool version = false;
    bool download = false;
    bool convert = false;
    bool force = false;                     // download again a video whose finished file is already there
    bool json = false;                      // one JSON object per address on standard output
    std::optional<std::string> output_dir;  // the last one given
    std::vector<std::string> input_files;   // lists of addresses, in order; "-" is standard input
    std::optional<uint64_t> limit_rate;     // bytes per second, the last one given; 0 for none
    std::string error;                      // one line; empty when the arguments are fine
};

// The arguments after the program name. Options may come anywhere, "--" ends
// them, and a lone "-" is an address. Reading stops at the first error.
command_line parse_command_line(const std::vector<std::string>& args);

}  // namespace klipsa
