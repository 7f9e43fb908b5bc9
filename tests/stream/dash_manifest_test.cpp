// Manifests in the shapes that ffmpeg's dash muxer, GPAC's MP4Box and Shaka Packager write, and the examples
// of ISO/IEC 23009-1, each with one trap.
#include "stream/dash_manifest.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace klipsa;

namespace {

// Initialization pieces are listed like the others, so an expected list starts with the init
// address wherever the manifest names one. Byte ranges are left out and need their own checks.
std::vector<std::string> uris_of(const stream_track& track) {
    std::vector<std::string> out;
    for (const stream_piece& piece : track.pieces)
        out.push_back(piece.uri);
    return out;
}

}  // namespace

// ffmpeg -f dash: one template per representation, a timeline with repeats, video and audio apart; the best
// video is the one of the highest bandwidth, and addresses go through every BaseURL on the way.
TEST(DashManifest, FollowsTheTimelineOfTheBestVideoAndAudio) {
    // The timeline counts in ticks of 1/12800 s. The first S with r="1" stands for two segments of
    // 51200 ticks, 4 s each, and the second for one of 2 s, which gives three chunks and 10 s in
    // all. In the audio set the addresses stand in the outer template and the timeline in the
    // inner one, so the two levels have to be merged.
    const char* text = R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011" type="static"
     mediaPresentationDuration="PT0H0M10.0S" minBufferTime="PT2.0S">
  <BaseURL>media/</BaseURL>
  <Period id="0" start="PT0.0S">
    <AdaptationSet id="0" contentType="video" segmentAlignment="true">
      <Representation id="0" mimeType="video/mp4" codecs="avc1.64001f" bandwidth="500000" width="640" height="360">
        <SegmentTemplate timescale="12800" initialization="init-$RepresentationID$.m4s"
                         media="chunk-$RepresentationID$-$Number%05d$.m4s" startNumber="1">
          <SegmentTimeline><S t="0" d="51200" r="1"/><S d="25600"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
      <Representation id="1" mimeType="video/mp4" codecs="avc1.640028" bandwidth="3000000" width="1280" height="720">
        <BaseURL>hd/</BaseURL>
        <SegmentTemplate timescale="12800" initialization="init-$RepresentationID$.m4s"
                         media="chunk-$RepresentationID$-$Number%05d$.m4s" startNumber="1">
          <SegmentTimeline><S t="0" d="51200" r="1"/><S d="25600"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
    </AdaptationSet>
    <AdaptationSet id="1" contentType="audio" lang="en">
      <SegmentTemplate timescale="48000" initialization="a/init_$Bandwidth$.mp4" media="a/$Bandwidth$/$Time$.m4s"/>
      <Representation id="a64" mimeType="audio/mp4" codecs="mp4a.40.2" bandwidth="64000">
        <SegmentTemplate><SegmentTimeline><S t="1000" d="192000" r="1"/><S d="96000"/></SegmentTimeline></SegmentTemplate>
      </Representation>
      <Representation id="a128" mimeType="audio/mp4" codecs="mp4a.40.2" bandwidth="128000">
        <SegmentTemplate><SegmentTimeline><S t="1000" d="192000" r="1"/><S d="96000"/></SegmentTimeline></SegmentTemplate>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>)";
    const dash_reading reading = read_dash_manifest(text, "https://cdn.example.net/v/manifest.mpd?sig=1");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    EXPECT_EQ(uris_of(reading.video), (std::vector<std::string>{
                                          "https://cdn.example.net/v/media/hd/init-1.m4s",
                                          "https://cdn.example.net/v/media/hd/chunk-1-00001.m4s",
                                          "https://cdn.example.net/v/media/hd/chunk-1-00002.m4s",
                                          "https://cdn.example.net/v/media/hd/chunk-1-00003.m4s",
                                      }));
    EXPECT_TRUE(reading.video.pieces[0].init);
    EXPECT_DOUBLE_EQ(reading.video.duration, 10.0);
    // $Time$ is the start of each segment in ticks. The first S starts at 1000 and its repeat at
    // 1000 + 192000 = 193000; the next S has no t, so it goes on where the last one ended, at
    // 385000.
    EXPECT_EQ(uris_of(reading.audio), (std::vector<std::string>{
                                          "https://cdn.example.net/v/media/a/init_128000.mp4",
                                          "https://cdn.example.net/v/media/a/128000/1000.m4s",
                                          "https://cdn.example.net/v/media/a/128000/193000.m4s",
                                          "https://cdn.example.net/v/media/a/128000/385000.m4s",
                                      }));
}

// A template of fixed durations counts its segments from the presentation's length, the last one cut short.
TEST(DashManifest, CountsFixedDurationSegmentsFromThePeriod) {
    // With no timescale given, the duration counts in whole seconds. 60.5 s / 4 s is 15.125,
    // rounded up to 16 segments, the last of them half a second long.
    const char* text = R"(<MPD type="static" mediaPresentationDuration="PT1M0.5S"><Period>
      <AdaptationSet mimeType="video/mp4">
        <SegmentTemplate duration="4" startNumber="0" media="$RepresentationID$/$Number$.m4s" initialization="$RepresentationID$/i.mp4"/>
        <Representation id="v" bandwidth="1"/>
      </AdaptationSet></Period></MPD>)";
    const dash_reading reading = read_dash_manifest(text, "http://h/x/m.mpd");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    // One init piece and sixteen segments. The count is asserted, not merely expected, because the
    // lines below index up to piece 16. Numbering starts at startNumber, 0 here, so the last
    // segment is number 15.
    ASSERT_EQ(reading.video.pieces.size(), 1u + 16u);
    EXPECT_EQ(reading.video.pieces[1].uri, "http://h/x/v/0.m4s");
    EXPECT_EQ(reading.video.pieces[16].uri, "http://h/x/v/15.m4s");
    // A manifest without an audio set is still taken; the audio track just stays empty.
    EXPECT_TRUE(reading.audio.pieces.empty());
}

// r="-1" repeats until the next S's time, or the end of the period.
TEST(DashManifest, RepeatsAnOpenEndedEntryToTheEnd) {
    // At timescale 10 the period ends at tick 100. The first entry fills 0 to 60 in steps of 20
    // and stops at the next t; the second goes 60, 75, 90, and its last segment is kept although
    // it would run to 105. There is no initialization attribute, so the list has no init piece.
    const char* text = R"(<MPD type="static" mediaPresentationDuration="PT10S"><Period>
      <AdaptationSet contentType="video"><Representation id="v" bandwidth="1">
        <SegmentTemplate timescale="10" media="$Time$.m4s">
          <SegmentTimeline><S t="0" d="20" r="-1"/><S t="60" d="15" r="-1"/></SegmentTimeline>
        </SegmentTemplate></Representation></AdaptationSet></Period></MPD>)";
    const dash_reading reading = read_dash_manifest(text, "http://h/m.mpd");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    EXPECT_EQ(uris_of(reading.video),
              (std::vector<std::string>{"http://h/0.m4s", "http://h/20.m4s", "http://h/40.m4s", "http://h/60.m4s",
                                        "http://h/75.m4s", "http://h/90.m4s"}));
}

// MP4Box's single-file output as a SegmentList of ranges, and a SegmentBase over a whole file.
TEST(DashManifest, ReadsSegmentListsAndWholeFiles) {
    // The first SegmentURL has a range but no media, so its address must come from the BaseURL.
    // The second names the file itself, and that resolves beside the BaseURL's "v.mp4", not
    // beneath it.
    const char* list = R"(<MPD type="static" mediaPresentationDuration="PT4S"><Period><AdaptationSet>
      <Representation id="1" mimeType="video/mp4" bandwidth="1000"><BaseURL>v.mp4</BaseURL>
        <SegmentList timescale="1000" duration="2000">
          <Initialization sourceURL="v.mp4" range="0-861"/>
          <SegmentURL mediaRange="862-5000"/><SegmentURL media="v.mp4" mediaRange="5001-9000"/>
        </SegmentList></Representation></AdaptationSet></Period></MPD>)";
    const dash_reading reading = read_dash_manifest(list, "http://h/d/m.mpd");
    ASSERT_FALSE(reading.refused) << reading.refused.detail;
    ASSERT_EQ(reading.video.pieces.size(), 3u);
    // A range in the manifest names its first and last byte, both included, while byte_span holds
    // an offset and a length. So "0-861" becomes 862 bytes from 0, and "862-5000" becomes 5000 -
    // 862 + 1 = 4139 bytes from 862.
    EXPECT_EQ(reading.video.pieces[0].range, (byte_span{0, 862}));
    EXPECT_EQ(reading.video.pieces[1].uri, "http://h/d/v.mp4");
    EXPECT_EQ(reading.video.pieces[1].range, (byte_span{862, 4139}));
    EXPECT_EQ(reading.video.pieces[2].range, (byte_span{5001, 4000}));

    // The audio set comes first here, so tracks must be told apart by contentType and not by
    // order. The video's BaseURL is absolute and replaces the manifest's address altogether.
    const char* base = R"(<MPD type="static" mediaPresentationDuration="PT4S"><Period>
      <AdaptationSet contentType="audio"><Representation id="a" bandwidth="5"><BaseURL>a.m4a</BaseURL>
        <SegmentBase indexRange="800-900"><Initialization range="0-799"/></SegmentBase></Representation></AdaptationSet>
      <AdaptationSet contentType="video"><Representation id="v" bandwidth="9"><BaseURL>https://o/v.mp4</BaseURL>
        <SegmentBase indexRange="800-900"/></Representation></AdaptationSet></Period></MPD>)";
    const dash_reading whole = read_dash_manifest(base, "http://h/d/m.mpd");
    ASSERT_FALSE(whole.refused) << whole.refused.detail;
    // A SegmentBase yields a single piece for the whole file. Its index and initialization ranges
    // make no pieces of their own, and the video piece carries no range.
    EXPECT_EQ(uris_of(whole.video), std::vector<std::string>{"https://o/v.mp4"});
    EXPECT_FALSE(whole.video.pieces[0].range);
    EXPECT_EQ(uris_of(whole.audio), std::vector<std::string>{"http://h/d/a.m4a"});
}

// Text is a std::string and not a char pointer because most rows build their manifest by joining
// parts, and the row has to own the result.
struct dash_refusal_case {
    const char* name;
    std::string text;
    stream_refusal why;
};

void PrintTo(const dash_refusal_case& c, std::ostream* out) { *out << c.name; }

class DashRefusal : public testing::TestWithParam<dash_refusal_case> {};

// Only the reason is compared. The detail text is printed when a row fails, so its wording can
// change without breaking the table.
TEST_P(DashRefusal, SaysWhy) {
    const dash_reading reading = read_dash_manifest(GetParam().text, "http://h/m.mpd");
    EXPECT_EQ(reading.refused.why, GetParam().why) << reading.refused.detail;
}

namespace {

// A second argument replaces all attributes of the MPD element, the default type and length
// included. A row that passes its own must repeat whatever it still needs.
std::string with_set(const std::string& inside, const std::string& mpd = "type=\"static\" mediaPresentationDuration=\"PT8S\"") {
    return "<MPD " + mpd + "><Period><AdaptationSet contentType=\"video\">" + inside + "</AdaptationSet></Period></MPD>";
}

// A representation that is valid by itself: with the default 8 s it makes four segments of 2 s. It
// relies on the length given outside it, since it has a fixed duration and no SegmentTimeline.
const std::string timeline_rep =
    "<Representation id=\"v\" bandwidth=\"1\"><SegmentTemplate media=\"$Number$.m4s\" duration=\"2\"/></Representation>";

}  // namespace

// Rows keep to one defect each, and "taken" shows that the shared parts are accepted without one.
// Both bounds are passed by very short texts: r="100000" stands for 100001 segments, and 1000 s
// cut into 1 ms pieces makes a million. A "dynamic" manifest has no length either, yet must be
// reported as live and not as malformed.
INSTANTIATE_TEST_SUITE_P(
    Manifests, DashRefusal,
    testing::Values(
        dash_refusal_case{"dynamic", with_set(timeline_rep, "type=\"dynamic\" availabilityStartTime=\"2026-01-01T00:00:00Z\""),
                     stream_refusal::live},
        dash_refusal_case{"content_protection",
                     with_set("<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>" + timeline_rep),
                     stream_refusal::drm},
        dash_refusal_case{"protection_on_the_representation",
                     with_set("<Representation id=\"v\" bandwidth=\"1\"><ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
                              "<SegmentTemplate media=\"$Number$.m4s\" duration=\"2\"/></Representation>"),
                     stream_refusal::drm},
        dash_refusal_case{"repeats_past_the_bound",
                     with_set("<Representation id=\"v\" bandwidth=\"1\"><SegmentTemplate media=\"$Time$\"><SegmentTimeline>"
                              "<S t=\"0\" d=\"1\" r=\"100000\"/></SegmentTimeline></SegmentTemplate></Representation>"),
                     stream_refusal::too_large},
        dash_refusal_case{"tiny_durations_past_the_bound",
                     with_set("<Representation id=\"v\" bandwidth=\"1\"><SegmentTemplate media=\"$Number$\" timescale=\"1000\" "
                              "duration=\"1\"/></Representation>",
                              "mediaPresentationDuration=\"PT1000S\""),
                     stream_refusal::too_large},
        dash_refusal_case{"template_without_media",
                     with_set("<Representation id=\"v\" bandwidth=\"1\"><SegmentTemplate duration=\"2\"/></Representation>"),
                     stream_refusal::malformed},
        dash_refusal_case{"duration_without_a_length",
                     with_set(timeline_rep, "type=\"static\""), stream_refusal::malformed},
        dash_refusal_case{"bad_range",
                     with_set("<Representation id=\"v\" bandwidth=\"1\"><SegmentList><SegmentURL media=\"a\" mediaRange=\"9-1\"/>"
                              "</SegmentList></Representation>"),
                     stream_refusal::malformed},
        dash_refusal_case{"no_representation", with_set(""), stream_refusal::no_media},
        dash_refusal_case{"an_html_page", "<html><body><p>MPD</p></body></html>", stream_refusal::not_a_list},
        dash_refusal_case{"not_xml", "#EXTM3U\n", stream_refusal::not_a_list},
        dash_refusal_case{"taken", with_set(timeline_rep), stream_refusal::none}),
    [](const testing::TestParamInfo<dash_refusal_case>& info) { return std::string(info.param.name); });

// After the template come the representation id, the number, the bandwidth and the time. The last
// two are both plain numbers, so swapping them would still compile; the second check tells them
// apart.
TEST(DashTemplate, FillsIdentifiersWithTheirWidths) {
    EXPECT_EQ(filled_template("seg-$Number%05d$.m4s", "v1", 42, 0, 0), "seg-00042.m4s");
    EXPECT_EQ(filled_template("$RepresentationID$/$Bandwidth$/$Time$.m4s", "720p", 1, 3000000, 90000),
              "720p/3000000/90000.m4s");
    // The width is a minimum: a number longer than three digits is written in full, not cut. "%d"
    // without a width is accepted as well.
    EXPECT_EQ(filled_template("$Number%3d$-$Number%d$", "", 123456, 0, 0), "123456-123456");
    // "$$" stands for one dollar sign. An unknown identifier or an unsupported format is left in
    // the text as it was, dollars included, and so is an identifier that is not closed.
    EXPECT_EQ(filled_template("a$$b$Unknown$c$Number%x$", "", 1, 0, 0), "a$b$Unknown$c$Number%x$");
    EXPECT_EQ(filled_template("open$Number", "", 1, 0, 0), "open$Number");
}

// Called once per locale; the argument ends up in the failure message, since the same line may
// fail in either run. A text that cannot be read falls back to -1 and so fails its comparison
// instead of reading an empty optional.
void expect_durations_read(const char* where) {
    EXPECT_DOUBLE_EQ(iso_duration("PT0H1M59.89S").value_or(-1), 119.89) << where;
    EXPECT_DOUBLE_EQ(iso_duration("PT634.566S").value_or(-1), 634.566) << where;
    // One day and two hours: 86400 + 7200 = 93600 s. A day part stands before the T, the hours
    // after it.
    EXPECT_DOUBLE_EQ(iso_duration("P1DT2H").value_or(-1), 93600.0) << where;
    // What is refused: no text at all, a "PT" with no part after it, an unknown unit, a missing
    // "PT", and a number with two points.
    EXPECT_FALSE(iso_duration("")) << where;
    EXPECT_FALSE(iso_duration("PT")) << where;
    EXPECT_FALSE(iso_duration("PT5X")) << where;
    EXPECT_FALSE(iso_duration("12S")) << where;
    EXPECT_FALSE(iso_duration("PT1.2.3S")) << where;
}

// The window's setlocale gives a German user a "," before fractions; a manifest still writes ".".
TEST(DashTemplate, ReadsDurationsInEveryLocale) {
    expect_durations_read("in the C locale");
    // The object is named so that it lives until the end of the test; an unnamed temporary would
    // be gone before the second reading.
    const klipsa::testing_support::german_numbers german;
    // A machine without a usable German locale skips only the second half. The C locale has been
    // checked by then, and a failure found there still counts.
    if (!german.problem().empty())
        GTEST_SKIP() << german.problem();
    expect_durations_read("with a German LC_NUMERIC");
}
