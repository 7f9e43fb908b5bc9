#pragma once

#include "stream/stream_plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klipsa {

// How far a stream download has come, kept beside its part files: the list it was made from (its address and a
// digest of every segment), and for each track the segments written and their bytes.
struct stream_record {
    struct track_done {
        uint64_t segments = 0;
        uint64_t bytes = 0;
        bool operator==(const track_done& other) const { return segments == other.segments && bytes == other.bytes; }
    };
    std::string address;
    std::string identity;
    std::vector<track_done> tracks;
    bool operator==(const stream_record& other) const {
        return address == other.address && identity == other.identity && tracks == other.tracks;
    }
};

// A SHA-256 digest, in hex, of every piece of the tracks: address, range, key and IV, in order.
std::string identity_of(const std::vector<stream_track>& tracks);

// Lines of text closed by a CRC-32, so a torn or foreign file is not taken for a record.
std::string encoded_record(const stream_record& record);
std::optional<stream_record> decoded_record(std::string_view text);

// Written beside `path` then renamed onto it, synced with its folder: 0 or the errno. Never follows a link.
int write_record(const std::string& path, const stream_record& record);
// The record at `path` when it is a regular file of this user that decodes.
std::optional<stream_record> read_record(const std::string& path);

}  // namespace klipsa
