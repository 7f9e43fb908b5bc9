// The rules that find a page's own media and title, on small fixture pages.
#include "resolve/json_ld.h"
#include "resolve/page_document.h"
#include "resolve/page_media.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace klipsa;
using klipsa::testing_support::read_file;

namespace {

const std::string page_address = "http://pages.test/dir/page.html";

// The block's links in their order, each followed by a space.
std::string links_of(const json_ld_reading& reading) {
    std::string links;
    for (const json_ld_media& media : reading.media)
        links += media.link + " ";
    return links;
}

std::string fixture(const std::string& name) {
    return read_file(std::string(KLIPSA_SOURCE_DIR) + "/tests/data/pages/" + name);
}

struct page_case {
    const char* fixture;
    const char* content_type;
    const char* first_link;  // empty: no media
    bool audio;
    const char* title;
};

std::ostream& operator<<(std::ostream& out, const page_case& c) { return out << c.fixture; }

class PageRules : public testing::TestWithParam<page_case> {};

TEST_P(PageRules, FindTheMediaAndTheTitle) {
    const page_case& c = GetParam();
    const page_reading reading = read_page(fixture(c.fixture), c.content_type, page_address);
    if (*c.first_link == '\0') {
        EXPECT_TRUE(reading.media.empty()) << reading.media.front().link;
    } else {
        ASSERT_FALSE(reading.media.empty());
        EXPECT_EQ(reading.media.front().link, c.first_link);
        EXPECT_EQ(reading.media.front().audio, c.audio);
    }
    EXPECT_EQ(reading.title, c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PageRules,
    testing::Values(
        // The og:video of type text/html is a player page; the page's declared video outranks its <video> advert.
        page_case{"player_page_first.html", "text/html", "http://pages.test/media/real.mp4", false, "Player first"},
        page_case{"secure_url.html", "text/html", "https://media.example/secure.mp4", false, "Secure first"},
        // The first <source> has a type that is no video's.
        page_case{"two_sources.html", "text/html", "http://pages.test/new/clip.webm", false, "Two sources"},
        page_case{"base_href.html", "text/html", "https://cdn.example/clips/one.mp4", false, "Base"},
        // libxml2 would end the document at the NUL, before the <video>.
        page_case{"nul_before_video.html", "text/html; charset=utf-8", "http://pages.test/dir/after-nul.mp4", false,
                  "Nul\xEF\xBF\xBD page"},
        // The first block does not parse; the second has the video of an article in @graph.
        page_case{"broken_json_ld.html", "text/html", "https://media.example/7.mp4", false, "Clip & more"},
        page_case{"entities_title.html", "text/html", "https://stream.example/tj.mp4", false,
                  "Tom & Jerry \xE2\x80\x93 caf\xC3\xA9 \xE2\x98\xBA \"live\""},
        // Latin-1 by its <meta>, with no charset in the header.
        page_case{"latin1.html", "text/html", "http://pages.test/dir/caf\xC3\xA9.mp4", false,
                  "Caf\xC3\xA9 ol\xC3\xA9 \xC2\xAB"
                  "bien\xC2\xBB"},
        page_case{"audio_only.html", "text/html", "https://audio.example/episode.mp3", true, "Podcast"},
        page_case{"blob_video.html", "text/html", "http://pages.test/dir/real.webm", false, "Blob"},
        // A player page and an embedUrl only: nothing to take.
        page_case{"script_player.html", "text/html", "", false, "Nine"},
        page_case{"hls_stream.html", "text/html", "https://live.example/master.m3u8", false, "Live now"}));

TEST(PageRules, TheHeaderCharsetOutranksTheMetaOne) {
    // The same Latin-1 bytes, told to be windows-1252 by the header: "\x80" is the euro sign there.
    const std::string page = "<meta charset=\"utf-8\"><title>Price \x80 5</title>";
    EXPECT_EQ(read_page(page, "text/html; charset=ISO-8859-1", page_address).title, "Price \xE2\x82\xAC 5");
    EXPECT_EQ(page_charset("\xEF\xBB\xBF<title>x</title>", "text/html; charset=iso-8859-1"), "utf-8");
    EXPECT_EQ(page_charset("<title>caf\xC3\xA9</title>", ""), "utf-8");
    EXPECT_EQ(page_charset("<title>caf\xE9</title>", ""), "windows-1252");
}

TEST(PageRules, AnEmbedUrlIsNeverMediaAndATypeArrayCounts) {
    const json_ld_reading reading = read_json_ld(R"({"@type": ["Thing", "VideoObject"], "name": "N",
        "embedUrl": "https://player.example/e", "contentUrl": {"@id": "https://m.example/v.mp4"}})");
    ASSERT_EQ(reading.media.size(), 1u);
    EXPECT_EQ(reading.media[0].link, "https://m.example/v.mp4");
    EXPECT_EQ(reading.name, "N");
    EXPECT_TRUE(read_json_ld(R"({"@type": "VideoObject", "contentUrl": )").media.empty());
    EXPECT_TRUE(read_json_ld(R"([{"@type": "ImageObject", "contentUrl": "https://m.example/p.jpg"}])").media.empty());
}

// The picture: og:image's secure form first, else the first <video poster>; never one that is not http(s).
TEST(PageRules, ThePosterOfTheVideo) {
    const struct {
        const char* page;
        const char* poster;
    } cases[] = {
        {R"(<meta property="og:image" content="/p/a.jpg"><meta property="og:image:secure_url" content="https://c/s.jpg">
            <video src="v.mp4" poster="b.jpg"></video>)",
         "https://c/s.jpg"},
        {R"(<video src="v.mp4" poster=" b.jpg "></video><video src="w.mp4" poster="c.jpg"></video>)",
         "http://pages.test/dir/b.jpg"},
        {R"(<meta property="og:image" content="file:///etc/passwd"><video src="v.mp4" poster="data:image/png,x"></video>)",
         ""},
        {R"(<meta property="og:image" content="javascript:x"><video src="v.mp4" poster="/q.png"></video>)",
         "http://pages.test/q.png"},
        {R"(<video src="v.mp4"></video>)", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_page(c.page, "text/html", page_address).poster, c.poster) << c.page;
}

// A member named twice counts with its last value, wherever it stands: its first value, and what that
// held, is no longer read.
TEST(PageRules, AJsonLdNameGivenTwiceCountsWithItsLastValue) {
    const struct {
        const char* block;
        const char* links;  // the media links in order, each followed by " "
        const char* name;
    } cases[] = {
        {R"({"@type": "VideoObject", "contentUrl": "a.mp4", "contentUrl": "b.mp4"})", "b.mp4 ", ""},
        {R"({"@type": "VideoObject", "contentUrl": ["a.mp4", {"url": "b.mp4"}], "contentUrl": 5})", "", ""},
        {R"({"@type": "VideoObject", "contentUrl": 5, "contentUrl": [{"@id": "c.mp4"}, "d.mp4"]})", "c.mp4 d.mp4 ", ""},
        {R"({"@type": "VideoObject", "@type": "Thing", "contentUrl": "a.mp4"})", "", ""},
        {R"({"@type": "Thing", "@type": ["Thing", "VideoObject"], "contentUrl": "a.mp4", "name": "x", "name": "y"})",
         "a.mp4 ", "y"},
        {R"({"video": {"@type": "VideoObject", "contentUrl": "a.mp4"}, "video": "none"})", "", ""},
        {R"({"video": "none", "video": {"@type": "VideoObject", "name": "v", "contentUrl": {"url": "", "@id": "e.mp4"}}})",
         "e.mp4 ", "v"},
        {R"({"@type": "VideoObject", "contentUrl": {"url": "f.mp4", "url": null, "@id": "g.mp4"}})", "g.mp4 ", ""},
        {R"({"@type": "VideoObject", "contentUrl": "a.mp4"} x)", "", ""},
    };
    for (const auto& c : cases) {
        const json_ld_reading reading = read_json_ld(c.block);
        EXPECT_EQ(links_of(reading), c.links) << c.block;
        EXPECT_EQ(reading.name, c.name) << c.block;
    }
}

// A parsed document keeps an object's members in the order of their names, and the walk goes by it;
// objects deeper than 64 are not read as media, though the links of one at 64 are.
TEST(PageRules, JsonLdMembersAreWalkedInTheOrderOfTheirNames) {
    const struct {
        std::string block;
        const char* links;
        const char* name;
    } cases[] = {
        {R"({"video": {"@type": "VideoObject", "name": "V", "contentUrl": "v.mp4"},
             "associatedMedia": [{"@type": "VideoObject", "name": "", "contentUrl": "a.mp4"},
                                 {"@type": "VideoObject", "name": "A", "contentUrl": "b.mp4"}],
             "@type": "VideoObject", "contentUrl": "own.mp4", "audio": {"@type": "AudioObject", "name": "S"}})",
         "own.mp4 a.mp4 b.mp4 v.mp4 ", "A"},
        {R"({"z": {"@type": "AudioObject", "name": "Z", "contentUrl": "z.mp3"}, "a": {"@type": "AudioObject",
             "contentUrl": ["a.mp3", ["nested.mp3"], {"@id": "i.mp3"}, 7]}})",
         "a.mp3 i.mp3 z.mp3 ", "Z"},
        {std::string(64, '[') + R"({"@type": "VideoObject", "contentUrl": [{"url": "deep.mp4"}]})" +
             std::string(64, ']'),
         "deep.mp4 ", ""},
        {std::string(65, '[') + R"({"@type": "VideoObject", "contentUrl": "deeper.mp4"})" + std::string(65, ']'), "",
         ""},
    };
    for (const auto& c : cases) {
        const json_ld_reading reading = read_json_ld(c.block);
        EXPECT_EQ(links_of(reading), c.links) << c.block;
        EXPECT_EQ(reading.name, c.name) << c.block;
    }
}

// Scripts far longer than the parser's pieces of text: each ends at the first "</" and its name only,
// and a JSON-LD block's text comes whole, less what XML does not allow as a character.
TEST(PageRules, ALongScriptEndsWhereTheParserEndsIt) {
    std::string code = "var s = '</div>' + '</scrip' + 't>'; if (a</b) x('<script>');";
    while (code.size() < 3000)
        code += " /* caf\xC3\xA9 \xE4\xB8\xAD */ x += '</p>';";
    const std::string block = R"({"@type": "VideoObject", "name": "Long", "description": ")" + std::string(2500, 'd') +
                              R"(</p>", "contentUrl": "https://m.example/long.mp4"})";
    std::string odd = block;
    odd.insert(1800, "\x01\x0B\xEF\xBF\xBF");
    const std::string page = "<html><head><title>T</title><script>" + code + "</SCRIPTX no end tag" + code +
                             "</script ><style>" + code + "</style><script type=\"application/ld+json\">" + block +
                             "</script><script type=\"application/ld+json\">" + odd + "</SCRIPT><script>" + code +
                             "</script><video src=\"v.mp4\"></video>";
    const page_parts parts = parse_page(page, "text/html");
    ASSERT_EQ(parts.json_ld.size(), 2u);
    EXPECT_EQ(parts.json_ld[0], block);
    EXPECT_EQ(parts.json_ld[1], block);
    ASSERT_EQ(parts.videos.size(), 1u);
    EXPECT_EQ(parts.title, "T");
    const page_reading reading = read_page(page, "text/html", page_address);
    ASSERT_FALSE(reading.media.empty());
    EXPECT_EQ(reading.media.front().link, "https://m.example/long.mp4");
    EXPECT_EQ(reading.title, "Long");
    // A script left open runs to the end of the page.
    const page_parts open = parse_page("<script type=\"application/ld+json\">" + block + "<video src=\"v.mp4\">", "");
    ASSERT_EQ(open.json_ld.size(), 1u);
    EXPECT_EQ(open.json_ld[0], block + "<video src=\"v.mp4\">");
    EXPECT_TRUE(open.videos.empty());
}

// Everything the rules read of a page, in one text, to compare two readings.
std::string all_parts(const page_parts& parts) {
    std::string out = parts.base_href + "|" + parts.title + "|" + parts.first_h1 + "\n";
    for (const auto& [key, content] : parts.metas)
        out += "meta " + key + "=" + content + "\n";
    for (const std::string& block : parts.json_ld)
        out += "json_ld " + block + "\n";
    for (const auto* elements : {&parts.videos, &parts.audios})
        for (const media_element& element : *elements) {
            out += (elements == &parts.videos ? "video " : "audio ") + element.src + " " + element.poster;
            for (const auto& [src, type] : element.sources)
                out += " (" + src + " " + type + ")";
            out += "\n";
        }
    return out;
}

// Stepping over the rest of a script gives what the parser reading every byte gives: on each fixture,
// and on scripts whose ends, marks and odd characters fall before, at and after the parser's pieces of
// text (1000 characters) and of input (4000 bytes).
TEST(PageRules, SteppingOverScriptsChangesNothing) {
    std::vector<std::string> pages;
    for (const char* name : {"audio_only.html", "base_href.html", "blob_video.html", "broken_json_ld.html",
                             "entities_title.html", "hls_stream.html", "latin1.html", "nul_before_video.html",
                             "player_page_first.html", "script_player.html", "secure_url.html", "two_sources.html"})
        pages.push_back(fixture(name));
    const std::vector<std::string> marks = {"</script>",
                                            "</SCRIPT >",
                                            "</scriptx>",
                                            "</scr",
                                            "</",
                                            "<",
                                            "<!-- <script> -->",
                                            "</style>",
                                            "\x01",
                                            "\r\n",
                                            "\xEF\xBF\xBE",
                                            "\xC3\xA9",
                                            "\xE4\xB8\xAD",
                                            "\xF0\x9F\x98\x80",
                                            std::string("\0", 1),
                                            "\xFF",
                                            "&amp;"};
    const char* const openings[] = {"<script>", "<script type=\"application/ld+json\">", "<style>", "<title>T<script>",
                                    "<h1><script type='application/ld+json'>"};
    for (const size_t at : {990u, 998u, 999u, 1000u, 1001u, 2500u, 3995u, 4000u, 4006u}) {
        for (const std::string& mark : marks) {
            for (const char* opening : openings) {
                std::string page = std::string("<html><head>") + opening;
                page += std::string(at, 'a') + mark + std::string(1200, 'b') + "</script></style>";
                page += "<meta property=\"og:video\" content=\"/v.mp4\"><title>after</title></head>";
                page += "<body><video src=\"w.mp4\"></video>";
                pages.push_back(page);
                pages.push_back("\xEF\xBB\xBF" + page);
                pages.push_back(page.substr(0, page.size() / 2));
            }
        }
    }
    for (const std::string& page : pages)
        for (const char* type : {"text/html", "text/html; charset=iso-8859-1"})
            EXPECT_EQ(all_parts(parse_page(page, type)), all_parts(parse_page(page, type, false)))
                << type << ": " << page.substr(0, 200);
}

TEST(PageRules, DeepNestingEndsTheWalkWithoutCrashing) {
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "[";
    deep += R"({"@type": "VideoObject", "contentUrl": "https://m.example/deep.mp4"})";
    for (int i = 0; i < 5000; ++i)
        deep += "]";
    EXPECT_TRUE(read_json_ld(deep).media.empty());
    std::string shallow = R"({"@type": "VideoObject", "contentUrl": "https://m.example/near.mp4"})";
    for (int i = 0; i < 10; ++i)
        shallow = "[" + shallow + "]";
    EXPECT_EQ(read_json_ld(shallow).media.size(), 1u);
}

struct text_case {
    const char* in;
    const char* out;
};

TEST(PageRules, EntitiesAndWhiteSpace) {
    const text_case cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&lt;b&gt; &#39;x&#x27; &apos;", "<b> 'x' '"},
        {"&eacute;&nbsp;&hellip;", "\xC3\xA9\xC2\xA0\xE2\x80\xA6"},
        {"&notanentity; & &#; &#xZZ; &amp", "&notanentity; & &#; &#xZZ; &amp"},
        {"&#0; &#x110000; &#xD800;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
    EXPECT_EQ(collapsed_white_space("  a \t\n b\r\n  c  "), "a b c");
    EXPECT_EQ(title_from_link("https://m.example/clips/My%20Clip%E2%80%93one.mp4?sig=1#t=3"), "My Clip\xE2\x80\x93one");
    EXPECT_EQ(title_from_link("https://m.example/"), "");
}

}  // namespace

namespace {

// libxml2 reports a broken charset through a handler of its own, which must not reach the terminal.
TEST(PageRules, ABrokenCharsetPrintsNothing) {
    testing::internal::CaptureStderr();
    const page_reading reading = read_page("<title>A\x8F\x6C\x65/\xFF\xFE</title><video src=\"v.mp4\"></video>",
                                           "text/html; charset=euc-jp", page_address);
    (void)read_page("<title>\xF0\x28\x8C\x28</title>", "text/html; charset=shift_jis", page_address);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reading.media.size(), 1u);
}

}  // namespace

namespace {

struct charset_case {
    std::string page;
    const char* content_type;
    const char* title;
};

// A byte the charset cannot read is U+FFFD and the page reads on, as in a browser.
TEST(PageRules, EveryCharsetComesOutAsUtf8) {
    const std::string utf16 = std::string("\xFF\xFE<\0t\0i\0t\0l\0e\0>\0\xE9\0!\0<\0/\0t\0i\0t\0l\0e\0>\0", 36);
    const charset_case cases[] = {
        {"<title>a\xFF"
         "b\xC3\xA9</title>",
         "text/html; charset=utf-8",
         "a\xEF\xBF\xBD"
         "b\xC3\xA9"},
        {"<title>over\xC0\xAFlong</title>", "text/html; charset=utf-8", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
        {utf16, "text/html", "\xC3\xA9!"},
        {"<title>\x93quoted\x94</title>", "text/html; charset=windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"<title>x</title>", "text/html; charset=no-such-charset", "x"},
    };
    for (const charset_case& c : cases)
        EXPECT_EQ(read_page(c.page, c.content_type, page_address).title, c.title) << c.content_type;
}

}  // namespace
