#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klipsa {

// A playlist or manifest larger than this is not read, nor one of more segments.
inline constexpr size_t longest_stream_list = 16u << 20;
inline constexpr size_t most_stream_segments = 100000;

// Why a stream is not downloaded.
enum class stream_refusal {
    none,
    not_a_list,  // neither an HLS playlist nor a DASH manifest
    malformed,   // detail says what
    drm,         // SAMPLE-AES, a key format other than identity, ContentProtection
    live,        // no EXT-X-ENDLIST, or type="dynamic"
    too_large,   // over longest_stream_list or most_stream_segments
    no_media,    // nothing downloadable in it
};

struct stream_refused {
    stream_refusal why = stream_refusal::none;
    std::string detail;
    explicit operator bool() const { return why != stream_refusal::none; }
};

struct byte_span {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const byte_span& other) const { return offset == other.offset && length == other.length; }
    bool operator!=(const byte_span& other) const { return !(*this == other); }
};

using aes_block = std::array<unsigned char, 16>;

// One resource of a track, in the order of the output: an init section or a media segment.
struct stream_piece {
    std::string uri;  // absolute
    std::optional<byte_span> range;
    // Index into the track's keys of the AES-128 key it is encrypted with; -1 when it is clear.
    int key = -1;
    aes_block iv{};
    bool init = false;
    bool discontinuity = false;
    double duration = 0;  // seconds
};

// One track of a stream: the segments of one variant or representation.
struct stream_track {
    std::vector<std::string> key_uris;  // absolute; each fetched once
    std::vector<stream_piece> pieces;
    double duration = 0;  // seconds, the sum of the segments'
};

}  // namespace klipsa
