/*
 * Feeds header lines one by one, as they come off the wire, to the reader of HTTP response heads
 * and checks what it keeps. A head_reader goes through interim answers and redirects until the
 * last head stands, and response_head then answers questions about length, range, tag, retry delay
 * and validity. Content-Range parsing is tested by itself, from a table. The framing cases hold
 * the reader to libcurl's view of a head, since both must agree on where a body ends.
 */
#include "http/http_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace klipsa;

namespace {

// Does not need the closing blank line, so a test may pass just the status line and the field it
// is about.
response_head read_head(const std::vector<std::string>& lines) {
    head_reader reader;
    for (const std::string& line : lines)
        reader.take(line);
    return reader.head();
}

}  // namespace

struct range_case {
    const char* name;
    const char* value;
    // An empty optional means that the value must be refused as a whole.
    std::optional<content_range> expected;
};

// GoogleTest finds this through the namespace of the row's type, so it has to stay beside the
// struct. A failure then shows the row's name and not its raw bytes.
void PrintTo(const range_case& row, std::ostream* out) { *out << row.name; }

class ContentRange : public testing::TestWithParam<range_case> {};

TEST_P(ContentRange, ReadsOnlyAWellFormedByteRange) {
    const auto got = parse_content_range(GetParam().value);
    // An ASSERT, because the lines below read the expected value and may do so only when both
    // sides have one.
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
    if (got) {
        EXPECT_EQ(got->first, GetParam().expected->first);
        EXPECT_EQ(got->last, GetParam().expected->last);
        EXPECT_EQ(got->total, GetParam().expected->total);
    }
}

// The last byte is inclusive: "0-99/100" is the whole of 100 bytes, while "0-100/100" reaches one
// past the end and is refused. The total must be a number, so "*" in its place is refused too, and
// the unit is matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentRange,
    testing::Values(range_case{"whole", "bytes 0-99/100", content_range{0, 99, 100}},
                    range_case{"tail", "bytes 40-99/100", content_range{40, 99, 100}},
                    range_case{"unit_in_capitals", "Bytes 1-1/2", content_range{1, 1, 2}},
                    range_case{"unknown_total", "bytes 0-99/*", std::nullopt},
                    range_case{"unsatisfied", "bytes */100", std::nullopt},
                    range_case{"last_past_total", "bytes 0-100/100", std::nullopt},
                    range_case{"reversed", "bytes 9-3/100", std::nullopt},
                    range_case{"other_unit", "items 0-9/10", std::nullopt},
                    range_case{"negative", "bytes -5-9/10", std::nullopt},
                    range_case{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each new status line after a blank line starts afresh. If the 302's fields were kept, its
// Location and its length of 7 would be taken for those of the 206. The range line also shows that
// field names ignore case and that blanks around a value are dropped.
TEST(HeadReader, KeepsOnlyTheLastAnswerOfAChain) {
    const response_head head = read_head({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n",
                                          "Location: /next\r\n", "Content-Length: 7\r\n", "\r\n",
                                          "HTTP/1.1 206 Partial Content\r\n", "content-range:  bytes 5-9/10 \r\n",
                                          "ETag: \"v1\"\r\n", "Accept-Ranges: bytes\r\n", "\r\n"});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.reason, "Partial Content");
    EXPECT_FALSE(head.location());
    EXPECT_FALSE(head.content_length());
    ASSERT_TRUE(head.range());
    EXPECT_EQ(head.range()->first, 5u);
    EXPECT_EQ(head.strong_etag(), "\"v1\"");
    EXPECT_TRUE(head.accepts_byte_ranges());
}

TEST(HeadReader, TellsTheEndOfEachHead) {
    head_reader reader;
    EXPECT_EQ(reader.take("HTTP/1.1 100 Continue\r\n"), head_reader::line_kind::status_line);
    // The blank line after a 1xx ends an interim head only, so the caller knows that another head
    // follows.
    EXPECT_EQ(reader.take("\r\n"), head_reader::line_kind::interim_end);
    EXPECT_EQ(reader.take("HTTP/1.1 200 OK\r\n"), head_reader::line_kind::status_line);
    EXPECT_EQ(reader.take("Content-Length: 12\r\n"), head_reader::line_kind::field);
    EXPECT_EQ(reader.take("\r\n"), head_reader::line_kind::end);
    EXPECT_EQ(reader.head().content_length(), 12u);
}

// Only the blank line after the answer's own head counts: not an interim head, not a redirect libcurl follows;
// a 3xx without a Location is the answer.
TEST(HeadReader, TellsTheEndOfTheAnswersOwnHead) {
    // One flag for each line, true just where takes_answer_head must report the end. The 301 has a
    // Location, so its blank line does not count; the 304 has none, so its blank line does.
    const std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> cases = {
        {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, {false, false, false, true}},
        {{"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 206 Partial\r\n", "\r\n"},
         {false, false, false, false, true}},
        {{"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, {false, true}},
        {{"HTTP/1.1 404 Not Found\r\n", "Content-Length: 3\r\n", "\r\n"}, {false, false, true}},
    };
    for (const auto& [lines, ends] : cases) {
        head_reader reader;
        std::vector<bool> seen;
        for (const std::string& line : lines)
            seen.push_back(reader.takes_answer_head(line));
        EXPECT_EQ(seen, ends) << lines.front();
    }
}

// A weak tag does not promise identical bytes, and a tag without quotes is malformed, so neither
// is offered as a strong one. A length with anything after its digits gives no length rather than
// 12.
TEST(ResponseHead, WeakTagsAndOddValuesAreNotUsed) {
    EXPECT_FALSE(read_head({"HTTP/1.1 200 OK\r\n", "ETag: W/\"v1\"\r\n"}).strong_etag());
    EXPECT_FALSE(read_head({"HTTP/1.1 200 OK\r\n", "ETag: v1\r\n"}).strong_etag());
    EXPECT_FALSE(read_head({"HTTP/1.1 200 OK\r\n", "Accept-Ranges: none\r\n"}).accepts_byte_ranges());
    EXPECT_FALSE(read_head({"HTTP/1.1 200 OK\r\n", "Content-Length: 12x\r\n"}).content_length());
}

TEST(ResponseHead, RetryAfterIsADelayOrADate) {
    const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    EXPECT_EQ(read_head({"HTTP/1.1 429 Too Many\r\n", "Retry-After: 7\r\n"}).retry_after(now), std::chrono::seconds(7));
    // A date becomes a delay counted from now: 22:13:50 less 22:13:20 is 30 seconds.
    EXPECT_EQ(read_head({"HTTP/1.1 503 Busy\r\n", "Retry-After: Tue, 14 Nov 2023 22:13:50 GMT\r\n"}).retry_after(now),
              std::chrono::seconds(30));
    // A date already past gives a delay of zero, not a negative one.
    EXPECT_EQ(read_head({"HTTP/1.1 503 Busy\r\n", "Retry-After: Tue, 14 Nov 2023 22:00:00 GMT\r\n"}).retry_after(now),
              std::chrono::seconds(0));
    // An unreadable value and a missing field both give no delay, which differs from the zero
    // above.
    EXPECT_FALSE(read_head({"HTTP/1.1 503 Busy\r\n", "Retry-After: soon\r\n"}).retry_after(now));
    EXPECT_FALSE(read_head({"HTTP/1.1 503 Busy\r\n"}).retry_after(now));
}

struct framing_case {
    const char* name;
    std::vector<std::string> lines;
    // False when the head cannot be relied on. The length and location below are still compared in
    // that case, so each row also fixes what an invalid head reports.
    bool valid;
    std::optional<uint64_t> length;
    std::optional<std::string> location;
};

void PrintTo(const framing_case& row, std::ostream* out) { *out << row.name; }

// A head is read as libcurl frames it, so what it says of the body is what libcurl goes by.
class HeadFraming : public testing::TestWithParam<framing_case> {};

// Validity, length and location are compared in every row, so a row that is about one of them also
// guards the other two.
TEST_P(HeadFraming, ReadsTheHeadAsLibcurlDoes) {
    const response_head head = read_head(GetParam().lines);
    EXPECT_EQ(head.valid(), GetParam().valid);
    EXPECT_EQ(head.content_length(), GetParam().length);
    EXPECT_EQ(head.location(), GetParam().location);
}

// A line that starts with a blank or a tab belongs to the field before it, so the folded 100 is
// part of Server and the length is 200. Of two lengths that disagree the first is kept, 100, but
// the head is invalid; equal ones do no harm. A status line inside a head is passed over, and the
// fields on both sides of it belong to the same head.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadFraming,
    testing::Values(
        framing_case{"folded_length_continues_the_field_before",
                     {"HTTP/1.1 200 OK\r\n", "Server: x\r\n", " Content-Length: 100\r\n", "Content-Length: 200\r\n",
                      "\r\n"},
                     true, 200, std::nullopt},
        framing_case{"folded_location_is_no_location",
                     {"HTTP/1.1 302 Found\r\n", "X-Note: a\r\n", "\tLocation: http://elsewhere/\r\n", "\r\n"}, true,
                     std::nullopt, std::nullopt},
        framing_case{"fold_with_nothing_to_continue",
                     {"HTTP/1.1 200 OK\r\n", " Content-Length: 200\r\n", "Content-Length: 200\r\n", "\r\n"}, false,
                     200, std::nullopt},
        framing_case{"lengths_that_disagree",
                     {"HTTP/1.1 200 OK\r\n", "Content-Length: 100\r\n", "content-length: 200\r\n", "\r\n"}, false,
                     100, std::nullopt},
        framing_case{"lengths_that_agree",
                     {"HTTP/1.1 200 OK\r\n", "Content-Length: 200\r\n", "Content-Length:  200\r\n", "\r\n"}, true,
                     200, std::nullopt},
        // libcurl takes a status line only as a head's first line.
        framing_case{"status_line_inside_a_head",
                     {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "HTTP/1.1 302 Found\r\n",
                      "Location: http://elsewhere/\r\n", "\r\n"},
                     true, 10, "http://elsewhere/"}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks around each folded piece are dropped and one blank joins them, and the three lines count
// as a single header.
TEST(HeadReader, AFoldIsJoinedWithABlank) {
    const response_head head =
        read_head({"HTTP/1.1 200 OK\r\n", "X-Words: one\r\n", "   two  \r\n", "\tthree\r\n", "\r\n"});
    EXPECT_EQ(head.header("X-Words"), "one two three");
    EXPECT_EQ(head.headers.size(), 1u);
}

// The first line decides the status. Taking the second would turn a plain 200 into a partial
// answer.
TEST(HeadReader, AStatusLineInsideAHeadKeepsTheHeadsStatus) {
    const response_head head = read_head({"HTTP/1.1 200 OK\r\n", "HTTP/1.1 206 Partial Content\r\n",
                                          "Content-Range: bytes 0-9/10\r\n", "\r\n"});
    EXPECT_EQ(head.status, 200);
}

TEST(HeadReader, AHeadPastItsBoundIsInvalid) {
    std::vector<std::string> lines{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n"};
    const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    // Each filler line is 10 + 1000 + 2 = 1012 bytes. The count starts with the length field,
    // leaves out the status line and stops once the sum is past longest_head, so the head is over
    // its bound by the fields alone.
    for (size_t bytes = lines[1].size(); bytes <= head_reader::longest_head; bytes += filler.size())
        lines.push_back(filler);
    lines.push_back("\r\n");
    EXPECT_FALSE(read_head(lines).valid());
    // Takes out eight filler lines, 8096 bytes, and leaves the status line and the length in
    // place. The same head then fits, so it was the size that made it invalid.
    lines.erase(lines.begin() + 2, lines.begin() + 10);
    EXPECT_TRUE(read_head(lines).valid()) << "a few lines fewer fit";
}
