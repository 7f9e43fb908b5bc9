#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace klipsa {

// What a media link is: a file the download engine fetches, or a stream
// whose playlist names the pieces.
enum class media_kind { file, hls, dash };

inline bool is_stream(media_kind kind) { return kind != media_kind::file; }

// "Video/MP4; codecs=..." as "video/mp4": lower case, parameters and blanks dropped.
std::string type_essence(std::string_view content_type);

// The "charset" parameter of a Content-Type, unquoted, or empty.
std::string type_charset(std::string_view content_type);

// The kind of what a type names: video/*, audio/*, application/ogg, and the
// HLS and DASH playlist types; nothing for any other.
std::optional<media_kind> media_type_kind(std::string_view type);

// A type that declares a video on a page: video/*, application/ogg, HLS or DASH.
bool is_video_type(std::string_view type);
bool is_audio_type(std::string_view type);
// text/html and application/xhtml+xml: a player page, never media.
bool is_html_type(std::string_view type);
// No type, or one that says only "bytes": the first bytes decide.
bool is_untyped(std::string_view type);

// The type the first bytes of a body show (an MP4 "ftyp" box, EBML, FLV,
// MPEG-TS sync bytes, Ogg, ID3 or an MPEG audio frame, "#EXTM3U", a DASH
// manifest), or nothing.
std::optional<std::string> sniffed_media_type(std::string_view first_bytes);

// Whether the first bytes are the start of an HTML document.
bool looks_like_html(std::string_view first_bytes);

// The extension of what a file is, with its dot: from its type, else from the
// link's own extension, else from its first bytes; ".mp4" when none tells.
std::string media_extension(std::string_view type, std::string_view link, std::string_view first_bytes);

}  // namespace klipsa
