#pragma once

#include "stream/hls_attributes.h"
#include "stream/hls_playlist.h"

#include <optional>
#include <string>

namespace klipsa {

// The variant an EXT-X-STREAM-INF's attributes announce for the media playlist at `uri` (absolute).
hls_variant variant_of(const hls_text::attributes& list, const std::string& uri);

// The audio rendition of an EXT-X-MEDIA tag, its URI made absolute against `address`; none for other types.
std::optional<hls_audio> audio_rendition_of(const hls_text::attributes& list, const std::string& address);

}  // namespace klipsa
