// Playlists in the shapes that packagers write (ffmpeg's hls muxer, Apple's mediafilesegmenter, Shaka
// Packager, the examples of RFC 8216), each hiding one of the traps a reader falls into.
#include "stream/hls_playlist.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <string>

using namespace klipsa;

namespace {

// Feeds playlist texts, written as string literals, to read_hls_playlist along with the address
// they are said to come from, and checks the hls_reading that comes back. A master list fills its
// variants, from which choose_hls_variant then picks a video and an audio address; a media list
// fills its track with pieces, key addresses and a duration. Relative addresses are expected back
// resolved against the address passed in. Two suites are driven by tables, one for the choice of
// audio and one for the reasons a list is refused. The small helpers here turn an IV into
// comparable text and build the longer lists.
std::string hex(const aes_block& iv) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : iv) {
        // The high half of the byte goes first and leading zeros are kept, so 0x0a gives "0a" and
        // a 16-byte IV always gives 32 digits.
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

const char* const master_address = "https://cdn.example.net/v/42/master.m3u8?token=abc";

}  // namespace

// An I-frame list and an audio-only variant of higher bandwidth are passed over; a tie goes to the larger picture.
TEST(HlsMaster, TakesTheRichestVideoVariant) {
    // The I-frame line has the highest bandwidth, 9000000, and carries its URI as an attribute, so
    // the line after it is not its address. The CODECS values hold a comma inside quotes, which
    // must not split the attribute list.
    const char* text =
        "#EXTM3U\n"
        "#EXT-X-VERSION:4\n"
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9000000,RESOLUTION=1920x1080,URI=\"iframes.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
        "360p/index.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
        "720p/index.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1920x1080,CODECS=\"avc1.640028,mp4a.40.2\"\n"
        "/abs/1080p.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5000000,CODECS=\"mp4a.40.2\"\n"
        "audio-only.m3u8\n";
    const hls_reading reading = read_hls_playlist(text, master_address);
    // An assertion that ends the test, since the checks below index into lists that a refused
    // reading need not have filled.
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    ASSERT_TRUE(reading.master);
    // Four and not five: the I-frame list is no variant at all, while the audio-only one stays in
    // the list at index 3 and is merely marked as having no video.
    ASSERT_EQ(reading.variants.variants.size(), 4u);
    EXPECT_FALSE(reading.variants.variants[3].video);
    const hls_choice choice = choose_hls_variant(reading.variants);
    // 5000000 is out for want of video, so the two variants of 2500000 tie and 1920x1080 beats
    // 1280x720. The leading slash replaces the whole path, so /v/42/ is gone from the result.
    EXPECT_EQ(choice.video, "https://cdn.example.net/abs/1080p.m3u8");
    EXPECT_EQ(choice.audio, "");
}

struct audio_case {
    const char* name;
    // Whole EXT-X-MEDIA lines, each with its own line end, because the variant's tag is appended
    // directly behind them.
    const char* renditions;
    const char* audio;  // the chosen rendition's URI, relative to the master's folder; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; without it a failing case is shown as raw bytes.
void PrintTo(const audio_case& c, std::ostream* out) { *out << c.name; }

class HlsAudio : public testing::TestWithParam<audio_case> {};

TEST_P(HlsAudio, TakesTheDefaultOrFirstRenditionOfTheVariantsGroup) {
    // Every case gets the same single variant, which names the group "aac"; only renditions with
    // that GROUP-ID can be chosen.
    const std::string text = std::string("#EXTM3U\n") + GetParam().renditions +
                             "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=1280x720,AUDIO=\"aac\"\n"
                             "video.m3u8\n";
    const hls_reading reading = read_hls_playlist(text, master_address);
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    const hls_choice choice = choose_hls_variant(reading.variants);
    EXPECT_EQ(choice.video, "https://cdn.example.net/v/42/video.m3u8");
    const std::string expected = *GetParam().audio ? std::string("https://cdn.example.net/v/42/") + GetParam().audio : "";
    EXPECT_EQ(choice.audio, expected);
}

// The first case has a default in a foreign group and a quoted comma in a name, and wants the
// group's default although it comes second. The next gives subtitles the same group name, so TYPE
// has to be checked too. A default without a URI means the sound is in the variant itself, so the
// answer is empty and not the commentary.
INSTANTIATE_TEST_SUITE_P(
    Renditions, HlsAudio,
    testing::Values(
        audio_case{"default_of_the_group",
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",NAME=\"x\",DEFAULT=YES,URI=\"other.m3u8\"\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Deutsch, Stereo\",LANGUAGE=\"de\",URI=\"de.m3u8\"\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES,URI=\"en.m3u8\"\n",
                   "en.m3u8"},
        audio_case{"first_without_a_default",
                   "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aac\",NAME=\"subs\",URI=\"subs.m3u8\"\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"one\",URI=\"a/one.m3u8\"\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"two\",URI=\"a/two.m3u8\"\n",
                   "a/one.m3u8"},
        audio_case{"default_in_the_variant_itself",
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"main\",DEFAULT=YES\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"commentary\",URI=\"c.m3u8\"\n",
                   ""},
        audio_case{"no_rendition_of_the_group", "", ""}),
    [](const testing::TestParamInfo<audio_case>& info) { return std::string(info.param.name); });

// ffmpeg's hls muxer with -hls_key_info_file and no IV line: the IV is each segment's sequence number, counted
// from EXT-X-MEDIA-SEQUENCE; a rotated key brings its own IV, METHOD=NONE ends encryption.
TEST(HlsMedia, TakesTheIvFromTheSequenceNumberUnlessGiven) {
    // Lines end in CRLF, so a carriage return left on a line would show up in the addresses
    // compared below. The five segments have the sequence numbers 7 to 11.
    const char* text =
        "#EXTM3U\r\n"
        "#EXT-X-VERSION:3\r\n"
        "#EXT-X-TARGETDURATION:4\r\n"
        "#EXT-X-MEDIA-SEQUENCE:7\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1.bin\"\r\n"
        "#EXTINF:4.000000,\r\n"
        "seg7.ts\r\n"
        "#EXTINF:4.000000,\r\n"
        "seg8.ts\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.net/k2?x=1\",IV=0x000102030405060708090A0B0C0D0E0F\r\n"
        "#EXTINF:3.5,title, with comma\r\n"
        "seg9.ts\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1.bin\"\r\n"
        "#EXTINF:2,\r\n"
        "seg10.ts\r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n"
        "#EXTINF:1,\r\n"
        "seg11.ts\r\n"
        "#EXT-X-ENDLIST\r\n";
    const hls_reading reading = read_hls_playlist(text, "http://media.example.net/vod/abc/index.m3u8");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    ASSERT_FALSE(reading.master);
    const stream_track& track = reading.track;
    ASSERT_EQ(track.pieces.size(), 5u);
    // Three key lines name an address but k1 appears twice, so it is stored once and pieces refer
    // to it by index.
    ASSERT_EQ(track.key_uris.size(), 2u);
    EXPECT_EQ(track.key_uris[0], "http://media.example.net/vod/keys/k1.bin");
    EXPECT_EQ(track.key_uris[1], "https://keys.example.net/k2?x=1");
    EXPECT_EQ(track.pieces[0].uri, "http://media.example.net/vod/abc/seg7.ts");
    EXPECT_EQ(track.pieces[0].key, 0);
    EXPECT_EQ(hex(track.pieces[0].iv), "00000000000000000000000000000007");
    EXPECT_EQ(hex(track.pieces[1].iv), "00000000000000000000000000000008");
    EXPECT_EQ(track.pieces[2].key, 1);
    EXPECT_EQ(hex(track.pieces[2].iv), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(track.pieces[3].key, 0);
    // Sequence number 10, which is 7 + 3: the segment with an IV of its own still counts, and that
    // IV does not carry over to the next key line.
    EXPECT_EQ(hex(track.pieces[3].iv), "0000000000000000000000000000000a");
    // -1 marks a piece that is not encrypted.
    EXPECT_EQ(track.pieces[4].key, -1);
    // 4 + 4 + 3.5 + 2 + 1.
    EXPECT_DOUBLE_EQ(track.duration, 14.5);
}

// The window's setlocale gives a German user a "," before fractions; a playlist still writes ".".
TEST(HlsMedia, ReadsFractionsOfSecondsInEveryLocale) {
    // Declared ahead of the reading and kept to the end of the test; where it reports a problem,
    // the test is skipped with that text.
    const klipsa::testing_support::german_numbers german;
    if (!german.problem().empty())
        GTEST_SKIP() << german.problem();
    const hls_reading reading = read_hls_playlist(
        "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:4.004,\na.ts\n#EXTINF:3.5,\nb.ts\n#EXT-X-ENDLIST\n",
        "http://h/list.m3u8");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    EXPECT_EQ(reading.track.pieces.size(), 2u);
    // 4.004 + 3.5. A reader that took only "," as the decimal mark would stop at the point and
    // arrive at 4 + 3 = 7.
    EXPECT_DOUBLE_EQ(reading.track.duration, 7.504);
}

TEST(HlsMedia, IvOfALargeSequenceIsBigEndian) {
    // The number fills the last eight bytes and the first eight stay zero. Its bytes all differ,
    // so a swapped order shows.
    EXPECT_EQ(hex(iv_of_sequence(0x0102030405060708ull)), "00000000000000000102030405060708");
}

// A single-file fMP4 rendition as Apple's tools write it: the init section's range, then byte ranges whose
// offsets are left out where they follow the previous one.
TEST(HlsMedia, ReadsTheInitSectionOnceAndByteRanges) {
    // The text starts with a UTF-8 byte order mark, which must not hide the #EXTM3U tag. The last
    // hex escape ends at "#" because that is no hex digit.
    const char* text =
        "\xEF\xBB\xBF#EXTM3U\n"
        "#EXT-X-TARGETDURATION:6\n"
        "#EXT-X-VERSION:7\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n"
        "#EXT-X-INDEPENDENT-SEGMENTS\n"
        "#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"720@0\"\n"
        "#EXTINF:6.0,\n"
        "#EXT-X-BYTERANGE:100000@720\n"
        "main.mp4\n"
        "#EXTINF:6.0,\n"
        "#EXT-X-BYTERANGE:90000\n"
        "main.mp4\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"720@0\"\n"
        "#EXTINF:6.0,\n"
        "#EXT-X-BYTERANGE:80000\n"
        "main.mp4\n"
        "#EXT-X-ENDLIST\n";
    const hls_reading reading = read_hls_playlist(text, "http://h/p/list.m3u8");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    const auto& pieces = reading.track.pieces;
    // One init section and three segments: the second EXT-X-MAP repeats the first exactly, so it
    // adds no piece.
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_TRUE(pieces[0].init);
    EXPECT_EQ(pieces[0].range, (byte_span{0, 720}));
    EXPECT_EQ(pieces[1].range, (byte_span{720, 100000}));
    // A span is offset, then length. This segment names no offset and starts where the previous
    // one ended, at 720 + 100000 = 100720.
    EXPECT_EQ(pieces[2].range, (byte_span{100720, 90000}));
    EXPECT_TRUE(pieces[3].discontinuity);
    // 100720 + 90000 = 190720: the repeated map with its range 720@0 stands in between but does
    // not move the running offset.
    EXPECT_EQ(pieces[3].range, (byte_span{190720, 80000}));
    EXPECT_EQ(pieces[3].uri, "http://h/p/main.mp4");
}

TEST(HlsMedia, ANewInitSectionIsWrittenWhereItStarts) {
    const char* text =
        "#EXTM3U\n#EXT-X-MAP:URI=\"a/init.mp4\"\n#EXTINF:2,\na/1.m4s\n#EXT-X-DISCONTINUITY\n"
        "#EXT-X-MAP:URI=\"b/init.mp4\"\n#EXTINF:2,\nb/1.m4s\n#EXT-X-ENDLIST\n";
    const hls_reading reading = read_hls_playlist(text, "http://h/list.m3u8");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    ASSERT_EQ(reading.track.pieces.size(), 4u);
    // The pieces are a's init section, a/1.m4s, b's init section and b/1.m4s, so the second init
    // section is at index 2, just before the first segment that needs it.
    EXPECT_TRUE(reading.track.pieces[2].init);
    EXPECT_EQ(reading.track.pieces[2].uri, "http://h/b/init.mp4");
}

struct hls_refusal_case {
    const char* name;
    std::string text;
    stream_refusal why;
    // Large lists are made when their case runs, not when the table is.
    std::string (*make)() = nullptr;
};

void PrintTo(const hls_refusal_case& c, std::ostream* out) { *out << c.name; }

class HlsRefusal : public testing::TestWithParam<hls_refusal_case> {};

TEST_P(HlsRefusal, SaysWhy) {
    // A case with a maker ignores its text, which is why those rows leave it empty.
    const std::string text = GetParam().make ? GetParam().make() : GetParam().text;
    const hls_reading reading = read_hls_playlist(text, "http://h/list.m3u8");
    EXPECT_EQ(reading.refused.why, GetParam().why) << reading.refused.detail;
    // A refused list must hand out no pieces, so a caller cannot start on half a list.
    EXPECT_TRUE(reading.track.pieces.empty() || reading.refused.why == stream_refusal::none);
}

namespace {

// Segments are named s0.ts, s1.ts and so on, and the list is ended, so only their count can get it
// refused.
std::string many_segments(size_t count) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (size_t i = 0; i < count; ++i)
        text += "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n";
    return text + "#EXT-X-ENDLIST\n";
}

// A std::string, so that the table can join literals to it with +. It ends its line, so the tag
// that follows starts a new one.
const std::string one_segment = "#EXTINF:4,\ns.ts\n";

}  // namespace

// The segment limit is tested from both sides: most_stream_segments is taken, one more is refused.
// The overlong text exceeds its limit by the eight characters of the header line. The web page
// contains #EXTM3U, but not at its start. AES-128 alone does not make a key usable, as a DRM key
// format still refuses it. An encrypted init section needs a written IV, unlike segments, which
// can take theirs from the sequence number. A byte range without an offset is malformed when the
// previous range belonged to another file, here a.ts before b.ts.
INSTANTIATE_TEST_SUITE_P(
    Playlists, HlsRefusal,
    testing::Values(
        hls_refusal_case{"live_without_endlist", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1200\n" + one_segment, stream_refusal::live},
        hls_refusal_case{"event_not_ended", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n" + one_segment, stream_refusal::live},
        hls_refusal_case{"sample_aes", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMATVERSIONS=\"1\"\n" +
                                       one_segment + "#EXT-X-ENDLIST\n",
                     stream_refusal::drm},
        hls_refusal_case{"aes_with_a_drm_key_format",
                     "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n" +
                         one_segment + "#EXT-X-ENDLIST\n",
                     stream_refusal::drm},
        hls_refusal_case{"session_key_of_drm_in_a_master",
                     "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
                     stream_refusal::drm},
        hls_refusal_case{"too_many_segments", "", stream_refusal::too_large,
                         [] { return many_segments(most_stream_segments + 1); }},
        hls_refusal_case{"too_long", "", stream_refusal::too_large,
                         [] { return "#EXTM3U\n" + std::string(longest_stream_list, '#'); }},
        hls_refusal_case{"a_web_page", "<!DOCTYPE html><html>#EXTM3U</html>", stream_refusal::not_a_list},
        hls_refusal_case{"empty", "", stream_refusal::not_a_list},
        hls_refusal_case{"segment_without_extinf", "#EXTM3U\ns.ts\n#EXT-X-ENDLIST\n", stream_refusal::malformed},
        hls_refusal_case{"byte_range_without_offset_after_another_file",
                     "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:1,\n#EXT-X-BYTERANGE:10\nb.ts\n"
                     "#EXT-X-ENDLIST\n",
                     stream_refusal::malformed},
        hls_refusal_case{"short_iv", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0102\n" + one_segment +
                                     "#EXT-X-ENDLIST\n",
                     stream_refusal::malformed},
        hls_refusal_case{"encrypted_init_without_iv",
                     "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"init.mp4\"\n" + one_segment +
                         "#EXT-X-ENDLIST\n",
                     stream_refusal::malformed},
        hls_refusal_case{"only_an_init_section", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-ENDLIST\n",
                     stream_refusal::no_media},
        hls_refusal_case{"master_without_variants", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n",
                     stream_refusal::no_media},
        hls_refusal_case{"the_largest_list_taken", "", stream_refusal::none,
                         [] { return many_segments(most_stream_segments); }}),
    [](const testing::TestParamInfo<hls_refusal_case>& info) { return std::string(info.param.name); });
