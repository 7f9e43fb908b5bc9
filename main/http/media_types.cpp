/*
 * Tells what a link or a response body holds, judging by its declared type, its own extension or
 * its first bytes. The questions about a type first reduce it with type_essence, so a raw
 * Content-Type header and an already reduced type give the same answer. sniffed_media_type returns
 * a type name rather than a kind, which lets media_extension look it up in the same table as a
 * declared type. Nothing is stored between calls: the tables are constant, so the functions can be
 * called in any order.
 */
#include "http/media_types.h"
#include "text/text_utils.h"

#include <algorithm>
#include <cstdint>

namespace klipsa {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Returns a view into the caller's text, so it is valid only as long as that text. Text that is
// all blanks gives an empty view; past that check a last non-blank is certain to exist, so the
// length below cannot wrap.
std::string_view type_trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r\n\f");
    if (begin == std::string_view::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n\f") - begin + 1);
}

// One row of the table that media_extension searches from the top. The type must be written in
// lower case without parameters, because it is compared byte for byte with a type_essence, and the
// extension in lower case with its dot, because link_extension returns it that way.
struct type_extension {
    const char* type;
    const char* extension;
};

// The types of the files we name; the first entry of an extension is the type it stands for.
constexpr type_extension known_types[] = {
    {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},
    {"video/x-matroska", ".mkv"},
    {"video/quicktime", ".mov"},
    {"video/ogg", ".ogv"},
    {"video/x-flv", ".flv"},
    {"video/mp2t", ".ts"},
    {"audio/mpeg", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/ogg", ".ogg"},
    {"audio/opus", ".opus"},
    {"video/m4v", ".mp4"},
    {"video/x-m4v", ".mp4"},
    {"video/flv", ".flv"},
    {"video/matroska", ".mkv"},
    {"audio/mp3", ".mp3"},
    {"audio/x-m4a", ".m4a"},
    {"audio/m4a", ".m4a"},
    {"audio/aac", ".m4a"},
    {"audio/webm", ".webm"},
    {"application/ogg", ".ogg"},
    {"audio/x-mpeg", ".mp3"},
    {"video/vnd.dlna.mpeg-tts", ".ts"},
};

constexpr const char* hls_types[] = {"application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl",
                                     "audio/x-mpegurl", "application/mpegurl"};

// The extension of the last path segment of a link, lower case, or empty.
std::string link_extension(std::string_view link) {
    // The query goes first, so a dot or slash inside it is not taken for part of the name:
    // "/v/Clip.MP4?t=1.5" becomes "/v/Clip.MP4" and gives ".mp4".
    link = link.substr(0, link.find_first_of("?#"));
    const size_t scheme = link.find("://");
    // The host is dropped as well, or a link with no path would give the end of its host name,
    // such as ".com", as the extension.
    if (scheme != std::string_view::npos) {
        link.remove_prefix(scheme + 3);
        const size_t path = link.find('/');
        link = path == std::string_view::npos ? std::string_view() : link.substr(path);
    }
    const size_t slash = link.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? link : link.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : lower(name.substr(dot));
}

// The codec's mark stands in the first packet of the stream, close behind the page header, so 96
// bytes are enough. A shorter body is searched as far as it goes.
bool ogg_holds(std::string_view bytes, std::string_view codec_mark) {
    return bytes.substr(0, 96).find(codec_mark) != std::string_view::npos;
}

// An MPEG audio frame header: 11 sync bits, a known version, layer III..I and a bit-rate index that is not "bad".
bool mpeg_audio_frame(std::string_view bytes) {
    if (bytes.size() < 3)
        return false;
    // A plain char may be signed, and then 0xFF would compare as -1; the casts make the masks work
    // on values from 0 to 255.
    const auto b0 = static_cast<uint8_t>(bytes[0]);
    const auto b1 = static_cast<uint8_t>(bytes[1]);
    const auto b2 = static_cast<uint8_t>(bytes[2]);
    // FF FB 90 passes: 0xFB has its top three bits set, version bits 0x18 and layer bits 0x02, and
    // 0x90 is not 0xF0. FF F1, the start of AAC in ADTS frames, fails because its layer bits are
    // 0.
    return b0 == 0xFF && (b1 & 0xE0) == 0xE0 && (b1 & 0x18) != 0x08 && (b1 & 0x06) != 0 && (b2 & 0xF0) != 0xF0;
}

}  // namespace

// Without a ";" the find gives npos and the whole text is kept. An empty header gives an empty
// essence, which is_untyped counts as untyped.
std::string type_essence(std::string_view content_type) {
    return lower(type_trimmed(content_type.substr(0, content_type.find(';'))));
}

// Walks the parameters from left to right and returns the first charset. The name is matched in
// any case, while the value keeps the case it was sent in.
std::string type_charset(std::string_view content_type) {
    size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view parameter = content_type.substr(at + 1);
        // The position is taken before the parameter is trimmed, because the step to the next ";"
        // counts from the untrimmed text.
        const size_t next = parameter.find(';');
        parameter = type_trimmed(parameter.substr(0, next));
        const size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && lower(type_trimmed(parameter.substr(0, equals))) == "charset") {
            std::string_view value = type_trimmed(parameter.substr(equals + 1));
            // Two characters at least, so a single quote mark is not taken for both the opening
            // and the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // "next" counts from the byte after the current ";". In "text/html; a=b; charset=x" the
        // first ";" is at 9 and next is 4, so the following ";" is at 9 + 1 + 4 = 14.
        at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
    }
    return {};
}

std::optional<media_kind> media_type_kind(std::string_view type) {
    const std::string essence = type_essence(type);
    // The playlist types are tried before the prefixes below: "audio/mpegurl" starts with "audio/"
    // and would otherwise be fetched as a plain file.
    for (const char* hls : hls_types)
        if (essence == hls)
            return media_kind::hls;
    if (essence == "application/dash+xml")
        return media_kind::dash;
    if (starts_with(essence, "video/") || starts_with(essence, "audio/") || essence == "application/ogg")
        return media_kind::file;
    return std::nullopt;
}

bool is_video_type(std::string_view type) {
    const std::string essence = type_essence(type);
    const auto kind = media_type_kind(essence);
    // A stream counts whatever its prefix, so "audio/mpegurl" is accepted here, while "audio/mp4"
    // is of kind file and is turned down.
    return kind && (*kind != media_kind::file || starts_with(essence, "video/") || essence == "application/ogg");
}

bool is_audio_type(std::string_view type) {
    const std::string essence = type_essence(type);
    // An Ogg container may hold sound or pictures, so application/ogg is accepted both here and in
    // is_video_type.
    return starts_with(essence, "audio/") || essence == "application/ogg";
}

bool is_html_type(std::string_view type) {
    const std::string essence = type_essence(type);
    return essence == "text/html" || essence == "application/xhtml+xml";
}

bool is_untyped(std::string_view type) {
    const std::string essence = type_essence(type);
    return essence.empty() || essence == "application/octet-stream" || essence == "binary/octet-stream" ||
           essence == "application/binary" || essence == "application/unknown";
}

// Tries the binary signatures first and the text formats last; the first match wins. Each test
// copes with a short or empty body, which ends in nothing.
std::optional<std::string> sniffed_media_type(std::string_view bytes) {
    // An MP4 file starts with a four-byte box size, then "ftyp", then the four-byte major brand,
    // so twelve bytes are needed to read the brand.
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        const std::string_view brand = bytes.substr(8, 4);
        if (brand == "M4A " || brand == "M4B ")
            return std::string("audio/mp4");
        if (brand == "qt  ")
            return std::string("video/quicktime");
        return std::string("video/mp4");
    }
    // Matroska and WebM share this signature; the document type that tells them apart is written
    // in the header right after it.
    if (starts_with(bytes, "\x1A\x45\xDF\xA3"))
        return std::string(bytes.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm"
                                                                                      : "video/x-matroska");
    if (starts_with(bytes, "FLV\x01"))
        return std::string("video/x-flv");
    if (starts_with(bytes, "OggS")) {
        if (ogg_holds(bytes, "OpusHead"))
            return std::string("audio/opus");
        if (ogg_holds(bytes, "\x01vorbis"))
            return std::string("audio/ogg");
        // An Ogg stream that opens with neither Opus nor Vorbis is taken for video.
        return std::string("video/ogg");
    }
    // Two sync bytes a packet apart: one alone is any text that starts with "G".
    if (bytes.size() > 188 && bytes[0] == 0x47 && bytes[188] == 0x47)
        return std::string("video/mp2t");
    if (starts_with(bytes, "ID3") || mpeg_audio_frame(bytes))
        return std::string("audio/mpeg");
    std::string_view text = bytes;
    if (starts_with(text, "\xEF\xBB\xBF"))
        text.remove_prefix(3);
    if (starts_with(text, "#EXTM3U"))
        return std::string("application/vnd.apple.mpegurl");
    // Searched for rather than expected at the start, since an XML declaration or a comment may
    // stand before the root element.
    const size_t mpd = text.substr(0, 512).find("<MPD");
    if (mpd != std::string_view::npos)
        return std::string("application/dash+xml");
    return std::nullopt;
}

bool looks_like_html(std::string_view bytes) {
    std::string_view text = bytes;
    if (starts_with(text, "\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // The byte order mark has to go before this trimming, as it is no blank and would hide the
    // blanks behind it. Only 64 bytes are lowered, more than the longest tag compared below.
    text = type_trimmed(text.substr(0, 512));
    const std::string head = lower(text.substr(0, 64));
    return starts_with(head, "<!doctype html") || starts_with(head, "<html") || starts_with(head, "<head") ||
           starts_with(head, "<body") || starts_with(head, "<!--") || starts_with(head, "<meta") ||
           starts_with(head, "<title");
}

std::string media_extension(std::string_view type, std::string_view link, std::string_view first_bytes) {
    const std::string essence = type_essence(type);
    for (const auto& known : known_types)
        if (essence == known.type)
            return known.extension;
    // The link's extension counts only if the table has it. With type "application/octet-stream"
    // and link "/get.php", ".php" is passed over, and bytes that show "video/x-matroska" give
    // ".mkv".
    std::string from_link = link_extension(link);
    for (const auto& known : known_types)
        if (from_link == known.extension)
            return from_link;
    // A sniffed playlist or manifest type has no row in the table, so it too ends at the default
    // below.
    if (const auto sniffed = sniffed_media_type(first_bytes))
        for (const auto& known : known_types)
            if (*sniffed == known.type)
                return known.extension;
    return ".mp4";
}

}  // namespace klipsa
