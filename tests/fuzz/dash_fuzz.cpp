// The DASH manifest reader on arbitrary text.
#include "stream/dash_manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const klipsa::dash_reading reading = klipsa::read_dash_manifest(text, "http://h.example/a/m.mpd");
    if (reading.refused)
        return 0;
    // A taken manifest has a video track, and both stay within the bound.
    if (reading.video.pieces.empty() ||
        reading.video.pieces.size() + reading.audio.pieces.size() > 3 * klipsa::most_stream_segments)
        std::abort();
    for (const auto* track : {&reading.video, &reading.audio})
        for (const klipsa::stream_piece& piece : track->pieces)
            if (piece.range && piece.range->length == 0)
                std::abort();
    return 0;
}
