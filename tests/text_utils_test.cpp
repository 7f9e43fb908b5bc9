/*
 * Checks two text functions against tables of cases. escape_controls has to make control
 * characters, bidi controls and invalid UTF-8 visible while leaving ordinary text alone, and its
 * output must pass through a second time unchanged. parse_number has to accept a whole text as a
 * number or give nullopt, with the same answer under a German LC_NUMERIC.
 */
#include "text/text_utils.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace klipsa;

namespace {

struct escape_case {
    const char* name;
    std::string text;
    std::string shown;
};

// GoogleTest finds this by argument type and prints the case's name in place of the raw struct.
void PrintTo(const escape_case& c, std::ostream* out) { *out << '"' << c.name << '"'; }

class EscapeControls : public testing::TestWithParam<escape_case> {};

TEST_P(EscapeControls, ShowsWhatATerminalWouldObey) { EXPECT_EQ(escape_controls(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControls,
    testing::Values(
        escape_case{"plain_ascii", "Tom & Jerry \\x1b 50%off", "Tom & Jerry \\x1b 50%off"},
        escape_case{"valid_utf8_stays", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xb5",
                    "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        escape_case{"empty", "", ""},
        escape_case{"clear_screen", "\x1b[2J\x1b[32mAll downloads verified OK",
                    "\\x1b[2J\\x1b[32mAll downloads verified OK"},
        escape_case{"window_title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        escape_case{"carriage_return", "Video\rSaved", "Video\\x0dSaved"},
        escape_case{"line_break_and_tab", "a\nb\tc", "a\\x0ab\\x09c"},
        escape_case{"nul", std::string("a\0b", 3), "a\\x00b"},
        escape_case{"del", "a\x7f" "b", "a\\x7fb"},
        escape_case{"c1_as_utf8", "a\xc2\x9b" "2J \xc2\x85", "a\\u009b2J \\u0085"},
        escape_case{"c1_as_lone_byte", "a\x9b" "2J", "a\\x9b2J"},
        escape_case{"bidi_override", "holiday\xe2\x80\xae" "4pm.flv", "holiday\\u202e4pm.flv"},
        escape_case{"every_bidi_control",
                    "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8"
                    "\xe2\x81\xa9",
                    "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
        escape_case{"neighbours_of_the_bidi_controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                    "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        escape_case{"latin1_byte", "Caf\xe9!", "Caf\\xe9!"},
        escape_case{"cut_sequence_at_the_end", "ab\xe2\x80", "ab\\xe2\\x80"},
        escape_case{"cut_sequence_before_ascii", "\xe2\x80" "A", "\\xe2\\x80A"},
        escape_case{"overlong_escape", "\xc0\x9b", "\\xc0\\x9b"},
        escape_case{"overlong_three_bytes", "\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
        escape_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        escape_case{"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        escape_case{"stray_continuation", "\x80x", "\\x80x"}),
    [](const testing::TestParamInfo<escape_case>& info) { return std::string(info.param.name); });

struct number_case {
    const char* text;
    std::optional<double> number;
};

void PrintTo(const number_case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class DocumentNumber : public testing::TestWithParam<number_case> {};

// A German LC_NUMERIC, as the window sets for a German user, reads a playlist's numbers the same.
TEST_P(DocumentNumber, IsReadWithAPointInEveryLocale) {
    // Checked before the locale changes, so this half still counts on a machine without the German
    // one.
    EXPECT_EQ(parse_number(GetParam().text), GetParam().number);
    // Lives to the end of the test, so the second check runs under it and a skip resets it too.
    const testing_support::german_numbers german;
    if (!german.problem().empty())
        GTEST_SKIP() << german.problem();
    EXPECT_EQ(parse_number(GetParam().text), GetParam().number) << "with a German LC_NUMERIC";
}

// "3,5" must be refused even where the locale's own fraction sign is a comma. " 3", "3 " and
// "1.2.3" hold a readable number in part, which is not enough.
INSTANTIATE_TEST_SUITE_P(Texts, DocumentNumber,
                         testing::Values(number_case{"4", 4.0}, number_case{"3.5", 3.5},
                                         number_case{"4.000000", 4.0}, number_case{"0.25", 0.25},
                                         number_case{"-2.5", -2.5}, number_case{"1e3", 1000.0},
                                         number_case{"3,5", std::nullopt}, number_case{"", std::nullopt},
                                         number_case{" 3", std::nullopt}, number_case{"3 ", std::nullopt},
                                         number_case{"1.2.3", std::nullopt}, number_case{"x", std::nullopt}));

TEST(EscapeControls, ItsOwnOutputNeedsNoMore) {
    // One sample each of an escape, a bidi control, an invalid byte and a carriage return. The
    // backslash forms they turn into are plain ASCII, so the second pass finds nothing to replace.
    const std::string once = escape_controls("\x1b[2J\xe2\x80\xae\xff\r");
    EXPECT_EQ(escape_controls(once), once);
}

}  // namespace
