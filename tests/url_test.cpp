#include "http/url.h"
#include "http/form_encoding.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>

using namespace klipsa;

struct split_case {
    const char* name;
    const char* url;
    const char* host;
    long port;
    const char* target;
};

void PrintTo(const split_case& c, std::ostream* out) { *out << c.name; }

class SplitUrl : public testing::TestWithParam<split_case> {};

TEST_P(SplitUrl, GivesHostPortAndTarget) {
    const split_case& c = GetParam();
    const request_address address = split_url(c.url);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitUrl,
    testing::Values(
        split_case{"youtube", "http://www.youtube.com/watch?v=abc", "www.youtube.com", 80, "/watch?v=abc"},
        split_case{"no_query", "http://example.net/clip/cats", "example.net", 80, "/clip/cats?"},
        split_case{"port_and_query", "http://example.net:8080/a/b?x=1&y=2", "example.net", 8080, "/a/b?x=1&y=2"},
        split_case{"https", "https://example.net/secure?q", "example.net", 80, "/secure?q"},
        split_case{"other_scheme", "ftp://example.net/f", "example.net", 80, "/f?"},
        split_case{"parameters_and_fragment", "http://example.net/a;p=1/b;type=x?q=2#frag", "example.net", 80,
                   "/a;p=1/b?q=2"},
        split_case{"fragment", "http://example.net/page#top", "example.net", 80, "/page?"},
        split_case{"no_path", "http://example.net", "example.net", 80, "/?"},
        split_case{"query_without_path", "http://example.net?q=1", "example.net", 80, "/?q=1"},
        split_case{"no_scheme", "www.youtube.com/watch?v=abc", "www.youtube.com", 80, "/watch?v=abc"},
        split_case{"scheme_relative", "//example.net/x", "example.net", 80, "/x?"},
        split_case{"user_and_password", "http://user:secret@example.net/x", "example.net", 80, "/x?"},
        split_case{"ipv6_host", "http://[::1]:8080/x", "[::1]", 8080, "/x?"},
        split_case{"address_in_the_query", "http://example.net/watch?next=http://other/", "example.net", 80,
                   "/watch?next=http://other/"},
        split_case{"blanks_and_control_bytes", "http://example.net/a b\tc?q=\r\n\x7f~", "example.net", 80,
                   "/a%20b%09c?q=%0D%0A%7F~"}),
    [](const testing::TestParamInfo<split_case>& info) { return std::string(info.param.name); });

TEST(EscapeRequestBytes, EscapesBlanksAndControlBytesOnly) {
    EXPECT_EQ(escape_request_bytes(std::string("\x00\x01 !~\x7f\x80\xff%", 9)), "%00%01%20!~%7F\x80\xff%");
    EXPECT_EQ(escape_request_bytes("/plain?a=b&c=%41"), "/plain?a=b&c=%41");
}

TEST(PercentEscaped, WritesOnlyThePickedBytesAsUpperCaseHex) {
    const auto outside_ascii = [](unsigned char byte) { return byte >= 0x80; };
    EXPECT_EQ(percent_escaped("/clip\xC3\xA9 1.mp4?q=%41", outside_ascii), "/clip%C3%A9 1.mp4?q=%41");
    EXPECT_EQ(percent_escaped("", outside_ascii), "");
}

struct bad_case {
    const char* name;
    const char* url;
};

void PrintTo(const bad_case& c, std::ostream* out) { *out << '"' << c.url << '"'; }

class BadUrl : public testing::TestWithParam<bad_case> {};

TEST_P(BadUrl, IsRefused) { EXPECT_THROW(split_url(GetParam().url), std::runtime_error); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, BadUrl,
    testing::Values(bad_case{"empty", ""}, bad_case{"only_the_scheme", "http://"},
                    bad_case{"no_host", "http:///path"}, bad_case{"port_not_a_number", "http://example.net:http/x"},
                    bad_case{"port_zero", "http://example.net:0/"}, bad_case{"port_too_large", "http://example.net:65536/"},
                    bad_case{"empty_port", "http://example.net:/x"}, bad_case{"port_without_host", "http://:80/x"},
                    bad_case{"only_a_path", "/only/a/path"}, bad_case{"blank_in_the_host", "http://exa mple.net/"},
                    bad_case{"ipv6_not_closed", "http://[::1/x"}),
    [](const testing::TestParamInfo<bad_case>& info) { return std::string(info.param.name); });

TEST(FormEncoding, KeepsOnlyTheSafeBytes) {
    EXPECT_EQ(form_encode("Az09_.-"), "Az09_.-");
    EXPECT_EQ(form_encode("a b"), "a+b");
    EXPECT_EQ(form_encode("http://x.org/a?b=c&d=e~f"), "http%3A%2F%2Fx.org%2Fa%3Fb%3Dc%26d%3De%7Ef");
    EXPECT_EQ(form_encode(std::string("\x00\xff+%", 4)), "%00%FF%2B%25");
    EXPECT_EQ(form_encode(""), "");
}

TEST(FormEncoding, JoinsFieldsInOrder) {
    EXPECT_EQ(form_body({{"action", "download"}, {"dl", "http://a.b/c d"}, {"req", "downloads"}}),
              "action=download&dl=http%3A%2F%2Fa.b%2Fc+d&req=downloads");
}

namespace {

struct reference_case {
    const char* reference;
    const char* resolved;
};

void PrintTo(const reference_case& c, std::ostream* out) { *out << '"' << c.reference << '"'; }

class ResolveReference : public testing::TestWithParam<reference_case> {};

// The examples of RFC 3986, 5.4, on its base address.
TEST_P(ResolveReference, AsABrowserDoes) {
    EXPECT_EQ(resolve_reference("http://a/b/c/d;p?q", GetParam().reference), GetParam().resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc3986, ResolveReference,
    testing::Values(reference_case{"g:h", "g:h"}, reference_case{"http://x.example/\x1b.flv", "http://x.example/\x1b.flv"},
                    reference_case{"g", "http://a/b/c/g"}, reference_case{"./g", "http://a/b/c/g"},
                    reference_case{"g/", "http://a/b/c/g/"}, reference_case{"/g", "http://a/g"},
                    reference_case{"//g", "http://g"}, reference_case{"?y", "http://a/b/c/d;p?y"},
                    reference_case{"g?y", "http://a/b/c/g?y"}, reference_case{"#s", "http://a/b/c/d;p?q#s"},
                    reference_case{"g#s", "http://a/b/c/g#s"}, reference_case{";x", "http://a/b/c/;x"},
                    reference_case{"", "http://a/b/c/d;p?q"}, reference_case{".", "http://a/b/c/"},
                    reference_case{"./", "http://a/b/c/"}, reference_case{"..", "http://a/b/"},
                    reference_case{"../g", "http://a/b/g"}, reference_case{"../..", "http://a/"},
                    reference_case{"../../../g", "http://a/g"}, reference_case{"/./g", "http://a/g"},
                    reference_case{"/../g", "http://a/g"}, reference_case{"g.", "http://a/b/c/g."},
                    reference_case{"g;x=1/../y", "http://a/b/c/y"}, reference_case{"files/a:b", "http://a/b/c/files/a:b"}));

TEST(ResolveReference, ABaseWithoutPathGetsOne) {
    EXPECT_EQ(resolve_reference("http://cdn.example.net:8080", "v.flv"), "http://cdn.example.net:8080/v.flv");
    EXPECT_EQ(resolve_reference("http://cdn.example.net?x=1", "v.flv"), "http://cdn.example.net/v.flv");
}

}  // namespace
