/*
 * Runs the line-oriented text rules over literal pages and lines: finding a line by pattern,
 * picking a code, title or download link out of one line, and then decoding and tidying a title.
 * The steps form a chain, since title_line yields a line, title_between cuts the title from it,
 * and decode_title_entities and clean_title work on such a title. A result that may be absent
 * comes back as an optional, so an empty title or code stays distinct from none. Most groups are
 * tables of rows whose name becomes the test's name, and a null expectation means that nothing may
 * be found.
 */
#include "resolve/page_text.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace klipsa;

struct grep_case {
    const char* name;
    const char* pattern;
    std::string text;
    const char* line;  // nullptr: none
};

// googletest finds this by argument-dependent lookup and prints the row's name in a failure.
void PrintTo(const grep_case& c, std::ostream* out) { *out << c.name; }

class Grep : public testing::TestWithParam<grep_case> {};

TEST_P(Grep, GivesTheWholeFirstMatchingLine) {
    // The row binary_bytes has \xff in its text, which is not valid UTF-8, so the pattern is
    // compiled with the options for bytes.
    const RE2 pattern(GetParam().pattern, byte_pattern_options());
    const auto found = grep(pattern, GetParam().text);
    if (GetParam().line) {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, GetParam().line);
    } else {
        EXPECT_FALSE(found.has_value());
    }
}

// Lines end at \n alone: "a\r\n\nbc\r\n" holds "a\r", an empty line and "bc\r", and the last of
// these is returned with its \r. The text with a NUL is built with an explicit length of 4, as a
// plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, Grep,
    testing::Values(grep_case{"line_in_the_middle", "b+", "aaa\nabba\nbbb", "abba"},
                    grep_case{"first_of_two", "b+", "bbb\nabba", "bbb"},
                    grep_case{"no_match", "z", "aaa\nabba", nullptr},
                    grep_case{"carriage_return_stays", "c", "a\r\n\nbc\r\n", "bc\r"},
                    grep_case{"one_line_without_end", "x", "x", "x"},
                    grep_case{"dot_stops_at_a_line_end", "a.c", "a\nc\nabc", "abc"},
                    grep_case{"binary_bytes", "y", std::string("\0\ny\xff", 4), "y\xff"},
                    grep_case{"no_match_across_lines", "<title>.*</title>", "<title>a\n</title>", nullptr}),
    [](const testing::TestParamInfo<grep_case>& info) { return std::string(info.param.name); });

struct code_case {
    const char* name;
    const char* line;
    const char* code;  // nullptr: no code
};

void PrintTo(const code_case& c, std::ostream* out) { *out << c.name; }

class VerificationCode : public testing::TestWithParam<code_case> {};

TEST_P(VerificationCode, IsTheLastWellFormedOccurrence) {
    const auto found = verification_code(GetParam().line);
    if (GetParam().code) {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, GetParam().code);
    } else {
        EXPECT_FALSE(found.has_value());
    }
}

// An occurrence counts when its value is quoted and a comma follows. In the third row "bad" is
// followed by a brace, so the earlier "good" is taken. An empty quoted value is still a code,
// while the unquoted 12 is none.
INSTANTIATE_TEST_SUITE_P(
    DataLines, VerificationCode,
    testing::Values(code_case{"one", R"(var swfArgs = {"t": "abc", "x": 1};)", "abc"},
                    code_case{"last_of_three", R"(var swfArgs = {"t": "one", "t": "two", "t": "three", "k": 0};)",
                              "three"},
                    code_case{"last_one_not_followed_by_a_comma", R"(var swfArgs = {"t": "good", "t": "bad"};)",
                              "good"},
                    code_case{"empty", R"(var swfArgs = {"t": "", "k": 0};)", ""},
                    code_case{"number", R"(var swfArgs = {"t": 12, "k": 0};)", nullptr},
                    code_case{"none", R"(var swfArgs = {"video_id": "x"};)", nullptr}),
    [](const testing::TestParamInfo<code_case>& info) { return std::string(info.param.name); });

TEST(TitleLine, NeedsBothTagsOnOneLine) {
    EXPECT_FALSE(title_line("<title>YouTube - two\nlines</title>").has_value());
    // The first line has both tags but in the wrong order, so it is passed over; the second is
    // returned whole, with the <p> before the title.
    EXPECT_EQ(title_line("</title> <title>\n<p><title>x</title>\n").value_or("none"), "<p><title>x</title>");
}

struct between_case {
    const char* name;
    const char* line;
    const char* opening;
    const char* title;  // nullptr: none
};

void PrintTo(const between_case& c, std::ostream* out) { *out << c.name; }

class TitleBetween : public testing::TestWithParam<between_case> {};

TEST_P(TitleBetween, TakesTheLastOpeningAndTheLastClosing) {
    const auto found = title_between(GetParam().line, GetParam().opening);
    if (GetParam().title) {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, GetParam().title);
    } else {
        EXPECT_FALSE(found.has_value());
    }
}

// The last opening that still has a closing tag after it wins, and the title runs to the last
// closing tag. So "A</title>x" keeps its inner tag, and an opening at the very end of the line
// gives way to the one before it.
INSTANTIATE_TEST_SUITE_P(
    Lines, TitleBetween,
    testing::Values(
        between_case{"plain", "<title>YouTube - Song</title>", "<title>YouTube - ", "Song"},
        between_case{"last_of_two", "<title>YouTube - A</title><title>YouTube - B</title>", "<title>YouTube - ", "B"},
        between_case{"last_closing", "<title>YouTube - A</title>x</title>", "<title>YouTube - ", "A</title>x"},
        between_case{"last_opening_not_closed", "<title>YouTube - A</title><title>YouTube - ", "<title>YouTube - ",
                     "A"},
        between_case{"other_opening", "<title>Other - A</title>", "<title>YouTube - ", nullptr},
        between_case{"blanks_kept", "  <title> Clip </title>", "<title>", " Clip "},
        between_case{"empty", "<title></title>", "<title>", ""}),
    [](const testing::TestParamInfo<between_case>& info) { return std::string(info.param.name); });

TEST(TitleEntities, DecodesThreeEntitiesInOrder) {
    // The ampersand has to be decoded after the other two: decoded first, "&amp;lt;" would become
    // "&lt;" and then "<".
    EXPECT_EQ(decode_title_entities("a &lt;b&gt; &amp; c"), "a <b> & c");
    // Encoded twice, a less-than sign comes out encoded once.
    EXPECT_EQ(decode_title_entities("&amp;lt;"), "&lt;");
    // Quote and numeric entities are left as they are.
    EXPECT_EQ(decode_title_entities("&quot;x&quot; &#39;"), "&quot;x&quot; &#39;");
}

struct clean_case {
    const char* name;
    const char* raw;
    const char* clean;
};

void PrintTo(const clean_case& c, std::ostream* out) { *out << '"' << c.raw << '"'; }

class CleanTitle : public testing::TestWithParam<clean_case> {};

TEST_P(CleanTitle, RemovesOneLeadAndOneSiteSuffix) { EXPECT_EQ(clean_title(GetParam().raw), GetParam().clean); }

// One lead goes first, either a blank or the LiveLeak prefix, and then one suffix. For " -
// MyVideo" the blank goes, and the remaining "- MyVideo" no longer ends in the suffix with its own
// leading blank. For " LiveLeak.com - Crash" the blank uses up the one lead, so the prefix stays.
INSTANTIATE_TEST_SUITE_P(
    Titles, CleanTitle,
    testing::Values(clean_case{"myvideo_suffix", "Party - MyVideo", "Party"},
                    clean_case{"sevenload_suffix_and_lead", " Party | sevenload", "Party"},
                    clean_case{"only_a_blank", " ", ""},
                    clean_case{"one_lead_only", "  two blanks", " two blanks"},
                    clean_case{"liveleak_prefix", "LiveLeak.com - Crash", "Crash"},
                    clean_case{"liveleak_prefix_any_dot_and_suffix", "liveleakXcom - Crash - MyVideo", "Crash"},
                    clean_case{"liveleak_prefix_after_a_lead", " LiveLeak.com - Crash", "LiveLeak.com - Crash"},
                    clean_case{"dailymotion_suffix", "Clip - Dailymotion Zeige anderen Deine Videos", "Clip"},
                    clean_case{"one_suffix_only", "Clip - MyVideo - MyVideo", "Clip - MyVideo"},
                    clean_case{"site_name_in_front", "MyVideo - Clip", "MyVideo - Clip"},
                    clean_case{"lead_removed_first", " - MyVideo", "- MyVideo"},
                    clean_case{"plain", "Plain", "Plain"}),
    [](const testing::TestParamInfo<clean_case>& info) { return std::string(info.param.name); });

TEST(ResolverAnswer, TakesTheLastDownloadAnchor) {
    const char* line = R"(<a href="http://a/1.flv" target="_blank">Download von A</a> )"
                       R"(<a href="http://a/2.flv" target="_blank">Download von B</a>)";
    EXPECT_EQ(resolver_download_link(line).value_or("none"), "http://a/2.flv");
    EXPECT_FALSE(resolver_download_link(R"(<a href="x" target="_top">Download von A</a>)").has_value());
}

TEST(PageBytes, BinaryAndLongLinesAreHandled) {
    std::string line(10u << 20, 'x');
    // The length counts 7 bytes of opening tag, 3 of title and 8 of closing tag; without it the
    // string would stop at the NUL inside the title.
    line += std::string("<title>\xff\x00\x01</title>", 18);
    const auto title = title_between(line, "<title>");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, std::string("\xff\x00\x01", 3));
    EXPECT_EQ(title_line("a\n" + line + "\nb").value_or(""), line);
    EXPECT_FALSE(verification_code(line).has_value());
}
