#pragma once

#include "stream/stream_plan.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace klipsa {

// A variant of a master playlist (EXT-X-STREAM-INF); I-frame lists are never among them.
struct hls_variant {
    std::string uri;  // absolute
    uint64_t bandwidth = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    std::string codecs;
    std::string audio_group;
    bool video = true;  // false when CODECS names audio codecs only and no RESOLUTION is given
};

// An EXT-X-MEDIA TYPE=AUDIO rendition.
struct hls_audio {
    std::string group;
    std::string uri;  // absolute; empty when the audio is in the variant itself
    bool is_default = false;
};

struct hls_master {
    std::vector<hls_variant> variants;
    std::vector<hls_audio> audio;
};

// What to fetch of a master playlist: the media playlist of the video and, when the audio is apart, of the audio.
struct hls_choice {
    std::string video;
    std::string audio;  // empty when the variant carries its audio
};

// The outcome of reading one playlist: a master, a media playlist's segments, or why neither is taken.
struct hls_reading {
    stream_refused refused;
    bool master = false;
    hls_master variants;  // when master
    stream_track track;   // otherwise
    uint64_t media_sequence = 0;
};

// Reads an HLS playlist; relative URIs are made absolute against `address`, the playlist's own address after
// redirects. A media playlist is refused when it is live (no EXT-X-ENDLIST), carries DRM (SAMPLE-AES or a
// KEYFORMAT other than identity) or is over the bounds.
hls_reading read_hls_playlist(std::string_view text, const std::string& address);

// The variant of the highest BANDWIDTH that carries video (ties: the larger picture), and its audio rendition
// when that is apart (the group's default, else its first); empty `video` when there is no variant.
hls_choice choose_hls_variant(const hls_master& master);

// The 16 bytes of an AES-128 IV: `value` as a big-endian integer.
aes_block iv_of_sequence(uint64_t value);

}  // namespace klipsa
