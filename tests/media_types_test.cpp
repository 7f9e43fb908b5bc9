// What an answer is by its type or its first bytes, and the extension its file gets.
#include "http/media_types.h"

#include <gtest/gtest.h>

#include <string>

using namespace klipsa;

namespace {

struct sniff_case {
    std::string bytes;
    const char* type;  // nullptr: not media
};

// Two transport stream packets of 188 bytes, each starting with the sync byte 0x47. The second
// sync byte at offset 188 is what tells a stream from text that happens to start with "G".
std::string ts_packets() {
    std::string bytes(376, '\xFF');
    bytes[0] = 0x47;
    bytes[188] = 0x47;
    return bytes;
}

TEST(MediaTypes, FirstBytes) {
    // Rows with zero bytes give their length, since a plain literal would end at the first zero.
    // The literals are split after \x18 because the "f" of "ftyp" would otherwise be read as
    // another hex digit. WebM and Matroska start alike and differ in the name further on; in the
    // Ogg rows 6 + 22 bytes put the codec's mark at offset 28.
    const sniff_case cases[] = {
        {std::string("\0\0\0\x18"
                     "ftypisom\0\0\0\0",
                     16),
         "video/mp4"},
        {std::string("\0\0\0\x18"
                     "ftypM4A \0\0\0\0",
                     16),
         "audio/mp4"},
        {std::string("\0\0\0\x14"
                     "ftypqt  \0\0\0\0",
                     16),
         "video/quicktime"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", "video/webm"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska", "video/x-matroska"},
        {"FLV\x01\x05", "video/x-flv"},
        {ts_packets(), "video/mp2t"},
        {std::string("OggS\0\x02", 6) + std::string(22, '\0') + "OpusHead", "audio/opus"},
        {std::string("OggS\0\x02", 6) + std::string(22, '\0') + "\x01vorbis", "audio/ogg"},
        {std::string("OggS\0\x02", 6) + std::string(22, '\0') + "\x80theora", "video/ogg"},
        {"ID3\x04\0", "audio/mpeg"},
        {"\xFF\xFB\x90\x64", "audio/mpeg"},
        {"#EXTM3U\n#EXT-X-VERSION:3\n", "application/vnd.apple.mpegurl"},
        {"<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">", "application/dash+xml"},
        // One sync byte is any text that starts with "G"; GIF, HTML and JSON are no media.
        {"GIF89a" + std::string(300, 'x'), nullptr},
        {"<!DOCTYPE html><html>", nullptr},
        {"{\"a\": 1}", nullptr},
        {"\xFF\xFF\xFF", nullptr},
        {"", nullptr},
    };
    for (const sniff_case& c : cases) {
        const auto sniffed = sniffed_media_type(c.bytes);
        // The word "none" turns a missing answer into a readable mismatch. In the other branch the
        // message reads the optional only when the check has failed, which is when it holds a
        // value.
        if (c.type)
            EXPECT_EQ(sniffed.value_or("none"), c.type) << c.bytes.substr(0, 12);
        else
            EXPECT_FALSE(sniffed) << c.bytes.substr(0, 12) << " taken for " << *sniffed;
    }
}

// Case and parameters after the semicolon do not matter for the kind. Being media and being video
// are separate questions: audio/mpeg is a media file but not a video type, while an HLS playlist
// counts as video. application/octet-stream has no kind and counts as untyped, like an empty type.
TEST(MediaTypes, KindsOfTypes) {
    EXPECT_EQ(media_type_kind("Video/MP4; codecs=\"avc1\""), media_kind::file);
    EXPECT_EQ(media_type_kind("audio/mpeg"), media_kind::file);
    EXPECT_EQ(media_type_kind("application/ogg"), media_kind::file);
    EXPECT_EQ(media_type_kind("application/vnd.apple.mpegurl"), media_kind::hls);
    EXPECT_EQ(media_type_kind("application/x-mpegURL"), media_kind::hls);
    EXPECT_EQ(media_type_kind("audio/mpegurl"), media_kind::hls);
    EXPECT_EQ(media_type_kind("application/dash+xml"), media_kind::dash);
    EXPECT_FALSE(media_type_kind("text/html"));
    EXPECT_FALSE(media_type_kind("application/octet-stream"));
    EXPECT_FALSE(media_type_kind("image/jpeg"));
    EXPECT_TRUE(is_video_type("application/x-mpegurl"));
    EXPECT_FALSE(is_video_type("text/html"));
    EXPECT_FALSE(is_video_type("application/x-shockwave-flash"));
    EXPECT_FALSE(is_video_type("audio/mpeg"));
    EXPECT_TRUE(is_untyped(""));
    EXPECT_TRUE(is_untyped("application/octet-stream"));
    // The charset loses its quotes and ends at the next semicolon. Without one the result is an
    // empty string.
    EXPECT_EQ(type_charset("text/html; charset=\"ISO-8859-1\"; x=y"), "ISO-8859-1");
    EXPECT_EQ(type_charset("text/html;charset=utf-8"), "utf-8");
    EXPECT_EQ(type_charset("text/html"), "");
}

// The first three fields are the inputs, in the order in which they are consulted.
struct extension_case {
    const char* type;
    const char* link;
    std::string bytes;
    const char* extension;
};

// Type, link and bytes are asked in turn, and the first that names a medium decides. A video/webm
// answer from a link ending in .mp4 is saved as .webm. In a link the query and fragment are left
// out and the case is lowered, so "Clip.MKV?x=1" gives .mkv; "get.php" names no medium, so the
// first bytes decide.
TEST(MediaTypes, TheFileGetsTheExtensionOfWhatItIs) {
    const extension_case cases[] = {
        // The answer's type first, whatever the link says.
        {"video/webm", "https://m.example/clip.mp4", "", ".webm"},
        {"video/mp4", "https://m.example/clip", "", ".mp4"},
        {"video/x-flv", "", "", ".flv"},
        {"video/quicktime", "", "", ".mov"},
        {"video/x-matroska", "", "", ".mkv"},
        {"video/ogg", "", "", ".ogv"},
        {"video/MP2T", "", "", ".ts"},
        {"audio/mpeg", "", "", ".mp3"},
        {"audio/mp4", "", "", ".m4a"},
        {"audio/ogg", "", "", ".ogg"},
        {"audio/opus", "", "", ".opus"},
        // Then the link's own extension.
        {"application/octet-stream", "https://m.example/a/Clip.MKV?x=1", "", ".mkv"},
        {"", "https://m.example/a/clip.ogv#t=1", "", ".ogv"},
        // Then the first bytes.
        {"application/octet-stream", "https://m.example/get?id=4", "FLV\x01\x05", ".flv"},
        {"", "https://m.example/get.php",
         std::string("\0\0\0\x18"
                     "ftypmp42",
                     12),
         ".mp4"},
        {"", "https://m.example/get", "ID3\x03", ".mp3"},
    };
    for (const extension_case& c : cases)
        EXPECT_EQ(media_extension(c.type, c.link, c.bytes), c.extension) << c.type << " " << c.link;
}

}  // namespace
