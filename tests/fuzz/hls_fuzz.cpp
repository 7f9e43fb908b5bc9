// The HLS playlist reader on arbitrary text.
#include "stream/hls_playlist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const klipsa::hls_reading reading = klipsa::read_hls_playlist(text, "http://h.example/a/b/list.m3u8?x=1");
    if (reading.refused)
        return 0;
    if (reading.master) {
        if (reading.variants.variants.empty() || klipsa::choose_hls_variant(reading.variants).video.empty())
            std::abort();
        return 0;
    }
    // A taken media playlist has a segment, within the bound, each key named by an index it has.
    const auto& track = reading.track;
    if (track.pieces.empty() || track.pieces.size() > 2 * klipsa::most_stream_segments)
        std::abort();
    bool media = false;
    for (const klipsa::stream_piece& piece : track.pieces) {
        media = media || !piece.init;
        if (piece.key < -1 || piece.key >= static_cast<int>(track.key_uris.size()) || piece.uri.empty())
            std::abort();
        if (piece.range && (piece.range->length == 0 || piece.range->offset > UINT64_MAX - piece.range->length))
            std::abort();
    }
    if (!media)
        std::abort();
    return 0;
}
