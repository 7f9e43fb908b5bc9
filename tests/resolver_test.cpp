/*
 * Runs get_data against a local fake HTTP server and checks the link, the title, the printed
 * failure lines and the requests that arrive. Most tests register answers by path and call
 * resolve(), which starts the resolver, polls it until its status leaves -1 and returns a copy of
 * the results. Watch addresses lead to a page fetch and a check of /get_video; other addresses
 * lead to a posted form, a page fetch and a check of the link found. The tests about stopping
 * drive get_data themselves, since they have to act while it runs.
 */
#include "resolve/resolver.h"
#include "failure/failure_reason.h"
#include "http/http_exchange.h"

#include "canned_services.h"
#include "closed_port.h"
#include "fake_server.h"
#include "private_network.h"
#include "test_helpers.h"
#include "watch_page.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace klipsa;
using klipsa::testing_support::quick_limits;
using klipsa::testing_support::without_network;
using klipsa::testing_support::wait_until;
using fake::watch_page;
using namespace std::chrono_literals;

namespace {

// What one run left behind. The status is 0 for a link found, 1 for a failure or a stop, and -1
// when the run did not end within its budget; in that last case record and why keep their
// defaults.
struct outcome {
    int status = -1;
    bool stopped = false;
    video_record record;
    failure_value why;
    std::string printed;
};


// What the page step says after a site path failed on a page of the test server that shows no video.
const std::string no_page_video = "No video on this page: it may be built by a script, or protected\n";

// The one address in services stands in for both the video site and the resolver service, so that
// a single fake server can answer every step. The budget is how long the test waits and is
// separate from the limits, which the resolver applies to its own exchanges; it has to be longer
// than they can add up to.
outcome resolve(const std::string& url, const std::string& services, time_limits limits = quick_limits(),
                std::chrono::seconds budget = 20s) {
    service_hosts hosts;
    hosts.video = services;
    hosts.resolver = services;
    testing::internal::CaptureStdout();
    get_data resolver(url, hosts, limits);
    resolver.start();
    const bool ended = wait_until([&] { return resolver.poll_status() != -1; }, budget);
    outcome result;
    result.status = resolver.poll_status();
    result.stopped = resolver.stopped();
    // As long as the status is -1 the run may still be writing these, so they are copied only
    // after it has ended.
    if (ended) {
        result.record = resolver.data;
        result.why = resolver.why();
    }
    result.printed = testing::internal::GetCapturedStdout();
    // Checked only after the capture is closed, because gtest reports failures on stdout and the
    // text would otherwise land in printed. It cannot be an ASSERT, which needs a function
    // returning void.
    EXPECT_TRUE(ended) << "resolver did not end for " << url;
    return result;
}

outcome resolve(const std::string& url, const fake::server& server, time_limits limits = quick_limits(),
                std::chrono::seconds budget = 20s) {
    return resolve(url, server.address(), limits, budget);
}


}  // namespace

struct recognition_case {
    const char* tail;  // after "<host>"
    bool youtube;
    const char* id;
};

// gtest finds this function through the type of its argument; without it a failing row would be
// shown as raw bytes.
void PrintTo(const recognition_case& row, std::ostream* out) { *out << row.tail; }

class Recognition : public testing::TestWithParam<recognition_case> {};

TEST_P(Recognition, MatchesTheWholeAddress) {
    // Never started, so nothing is requested: the object only supplies the pattern that the
    // resolver itself uses, which keeps the test from checking a copy of it.
    const get_data resolver("unused");
    const RE2 pattern(resolver.regex.at("youtube"));
    ASSERT_TRUE(pattern.ok());
    const std::string tail = GetParam().tail;
    const std::string url = tail.rfind("%", 0) == 0 ? tail.substr(1) : "http://www.youtube.com" + tail;
    std::string id;
    // The whole address has to match, not just its beginning: "/watch?v=abc#t=10" is refused for
    // what follows the id.
    EXPECT_EQ(RE2::FullMatch(url, pattern, &id), GetParam().youtube) << url;
    if (GetParam().youtube) {
        EXPECT_EQ(id, GetParam().id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Recognition,
    testing::Values(recognition_case{"/watch?v=abc123", true, "abc123"},
                    recognition_case{"/watch?v=a-B_9&feature=related&x=1", true, "a-B_9"},
                    recognition_case{"/watch?v=", true, ""},
                    recognition_case{"/watch?v=abc#t=10", false, ""},
                    recognition_case{"/watch?v=abc/", false, ""},
                    recognition_case{"/watch?v=abc?x", false, ""},
                    recognition_case{"/watch?feature=x&v=abc", false, ""},
                    recognition_case{"%https://www.youtube.com/watch?v=abc", false, ""},
                    recognition_case{"%youtube.com/watch?v=abc", true, "abc"},
                    recognition_case{"%http://youtube.com/watch?v=abc", true, "abc"},
                    recognition_case{"%http://wwwXyoutubeYcom/watch?v=abc", true, "abc"},
                    recognition_case{"%http://m.youtube.com/watch?v=abc", false, ""},
                    recognition_case{"%http://www.youtube.com.evil.net/watch?v=abc", false, ""},
                    recognition_case{"%xhttp://www.youtube.com/watch?v=abc", false, ""}),
                    [](const testing::TestParamInfo<recognition_case>& info) {
                        // gtest accepts only letters, digits and underscores in these names, and
                        // the tails are full of slashes and question marks, so the index has to
                        // do.
                        std::string name = "address_" + std::to_string(info.index);
                        return name;
                    });

TEST(YouTubePath, BuildsTheLinkAndFollowsOneLocation) {
    fake::server server;
    fake::add_canned_services(server, server.address());
    const outcome result = resolve(server.url("/watch?v=abc123&feature=x"), server);
    ASSERT_EQ(result.status, 0) << result.printed;
    EXPECT_EQ(result.record.link, "http://" + server.address() + "/files/abc123.flv");
    EXPECT_EQ(result.record.title, "Test video");
    EXPECT_EQ(result.record.filename, "Test video.flv");
    EXPECT_TRUE(result.record.convertible);
    EXPECT_EQ(result.printed, "");

    const auto requests = server.requests();
    // One request for the page and one for the check of the link. The address in the Location is
    // stored as the link but not requested itself, or there would be a third.
    ASSERT_EQ(requests.size(), 2u);
    // The complete head is compared, so a header that is added, dropped or moved fails here.
    EXPECT_EQ(requests[0].head, "GET /watch?v=abc123&feature=x HTTP/1.1\r\nHost: " + server.address() +
                                    "\r\nAccept-Encoding: identity\r\n");
    EXPECT_EQ(requests[1].head, "GET /get_video?video_id=abc123&t=" + std::string(fake::canned_code) +
                                    " HTTP/1.1\r\nHost: " + server.address() + "\r\nAccept-Encoding: identity\r\n");
}

// An address with nothing after "v=" still counts as a watch address, and the empty id is passed
// on as "video_id=". The plain 200 answer has no Location, so the link stays as it was built from
// the id and the code k3y.
TEST(YouTubePath, EmptyIdGivesAnEmptyVideoId) {
    fake::server server;
    server.on("/watch", fake::page(watch_page(R"(var swfArgs = {"t": "k3y", "a": 1};)", "<title>YouTube - E</title>")));
    server.on("/get_video", fake::page("", 200, "OK"));
    const outcome result = resolve(server.url("/watch?v="), server);
    ASSERT_EQ(result.status, 0) << result.printed;
    EXPECT_EQ(result.record.link, "http://" + server.address() + "/get_video?video_id=&t=k3y");
}

struct page_case {
    const char* name;
    std::string page;
    int status;
    const char* title;  // expected title, or the failure line
};

void PrintTo(const page_case& row, std::ostream* out) { *out << row.name; }

class YouTubePage : public testing::TestWithParam<page_case> {};

TEST_P(YouTubePage, GivesTitleOrTheFailureLine) {
    fake::server server;
    server.on("/watch", fake::page(GetParam().page));
    // The video can be downloaded in every row, so a failure can only come from the page.
    server.on("/get_video", fake::page("", 200, "OK"));
    const outcome result = resolve(server.url("/watch?v=id1"), server);
    EXPECT_EQ(result.status, GetParam().status);
    if (GetParam().status == 0)
        EXPECT_EQ(result.record.title, GetParam().title);
    else
        EXPECT_EQ(result.printed, std::string(GetParam().title) + "\n" + no_page_video);
}

// The key t stands here twice with different values, so a link that ends in t=c2 shows that the
// later one was taken.
const std::string data_line = R"(var swfArgs = {"t": "c1", "t": "c2", "x": 0};)";

// The empty and the binary page lack a title as well, yet the data line is what gets reported: it
// is looked for first. A title has to open and close on one line and begin with "YouTube - ",
// which is cut off; entities in it stay as they are, unlike on other sites. The binary page gives
// its length because it starts with a NUL, which would otherwise end the string at once.
INSTANTIATE_TEST_SUITE_P(
    Pages, YouTubePage,
    testing::Values(
        page_case{"Plain", watch_page(data_line, "<title>YouTube - Song</title>"), 0, "Song"},
        page_case{"KeepsEntities", watch_page(data_line, "<title>YouTube - Tom &amp; Jerry</title>"), 0,
                  "Tom &amp; Jerry"},
        page_case{"CarriageReturnLines", "<title>YouTube - CR</title>\r\n" + data_line + "\r\n", 0, "CR"},
        page_case{"NoDataLine", watch_page("var x = 1;", "<title>YouTube - Song</title>"), 1,
                  "YouTube: data line not found"},
        page_case{"NoCode", watch_page(R"(var swfArgs = {"k": "v"};)", "<title>YouTube - Song</title>"), 1,
                  "YouTube: verification code not found"},
        page_case{"TitleOverTwoLines", watch_page(data_line, "<title>YouTube - Song\n</title>"), 1,
                  "YouTube: title line not found"},
        page_case{"TitleWithoutPrefix", watch_page(data_line, "<title>Song</title>"), 1, "YouTube: title not found"},
        page_case{"EmptyPage", "", 1, "YouTube: data line not found"},
        page_case{"BinaryPage", std::string("\x00\xff\x01\n\x7f", 5), 1, "YouTube: data line not found"}),
    [](const testing::TestParamInfo<page_case>& info) { return std::string(info.param.name); });

TEST(YouTubePath, UsesTheCodeOfTheLastOccurrence) {
    fake::server server;
    server.on("/watch", fake::page(watch_page(data_line, "<title>YouTube - Song</title>")));
    server.on("/get_video", fake::page("", 200, "OK"));
    const outcome result = resolve(server.url("/watch?v=id1"), server);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.record.link, "http://" + server.address() + "/get_video?video_id=id1&t=c2");
}

TEST(OtherSite, PostsTheFormAndCleansTheTitle) {
    fake::server server;
    fake::add_canned_services(server, server.address());
    const std::string page = server.url("/clip/cats");
    // The same server plays the resolver service at "/", the site at /clip/cats and the host of
    // the video file, so its request list shows the whole path in order.
    const outcome result = resolve(page, server);
    ASSERT_EQ(result.status, 0) << result.printed;
    EXPECT_EQ(result.record.title, "Cats & Dogs");
    EXPECT_EQ(result.record.filename, "Cats & Dogs.flv");
    EXPECT_EQ(result.record.link, "http://" + server.address() + "/files/cats.flv");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The address of the page travels as a form value, so its colons and slashes are escaped. The
    // port differs from run to run and is put in here.
    const std::string body = "action=download&dl=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
                             "%2Fclip%2Fcats&req=downloads";
    EXPECT_EQ(requests[0].head, "POST / HTTP/1.1\r\nHost: " + server.address() +
                                    "\r\nContent-type: application/x-www-form-urlencoded\r\nAccept: text/plain\r\n"
                                    "Accept-Encoding: identity\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n");
    EXPECT_EQ(requests[0].body, body);
    // A target without a query is sent with a bare question mark at its end, here and for the
    // video file below, while the link in the record has none.
    EXPECT_EQ(requests[1].head, "GET /clip/cats? HTTP/1.1\r\nHost: " + server.address() +
                                    "\r\nAccept-Encoding: identity\r\n");
    EXPECT_EQ(requests[2].target, "/files/cats.flv?");
    EXPECT_EQ(requests[2].method, "GET");
}

// For larger bodies libcurl may send "Expect: 100-continue" and hold the body back until the
// server answers. The address of the page is part of the form, so its 4000 extra characters make
// the body large; the header must still be absent.
TEST(OtherSite, SendsALargeFormAtOnce) {
    fake::server server;
    fake::add_canned_services(server, server.address());
    const outcome result = resolve(server.url("/clip/cats?pad=" + std::string(4000, 'p')), server);
    EXPECT_EQ(result.status, 0) << result.printed;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].header("Expect"), "");
}

// The answer is what the resolver service returns for the form, the page is what the site shows.
// In the answer HOST stands for the server's address, which is known only once the server runs.
struct other_case {
    const char* name;
    std::string answer;
    std::string page;
    int status;
    const char* expected;  // title, or the failure line
};

void PrintTo(const other_case& row, std::ostream* out) { *out << row.name; }

class OtherSitePage : public testing::TestWithParam<other_case> {};

TEST_P(OtherSitePage, GivesTitleOrTheFailureLine) {
    fake::server server;
    std::string answer = GetParam().answer;
    RE2::GlobalReplace(&answer, "HOST", server.address());
    server.on("/", fake::page(answer));
    server.on("/page", fake::page(GetParam().page));
    server.on("/video.flv", fake::page("", 200, "OK"));
    const outcome result = resolve(server.url("/page"), server);
    EXPECT_EQ(result.status, GetParam().status) << result.printed;
    if (GetParam().status == 0)
        EXPECT_EQ(result.record.title, GetParam().expected);
    else
        EXPECT_EQ(result.printed, std::string(GetParam().expected) + "\n" + no_page_video);
}

// The line that the resolver service is expected to return around a link. The row NoDownloadLine
// uses an anchor without the target attribute and with a bare path, and that is not recognised as
// one.
std::string anchor(const std::string& href) {
    return "<p><a href=\"" + href + "\" target=\"_blank\">Download von x</a></p>";
}

// Entities are decoded once: "&amp;lt;" becomes "&lt;" and not "<". The ending " | sevenload" and
// the blanks around a title are removed, and a title of one blank gives an empty title, which is
// still a success. A link without a host is not completed from the address of the page but ends
// the site path with a failure.
INSTANTIATE_TEST_SUITE_P(
    Pages, OtherSitePage,
    testing::Values(
        other_case{"EntitiesDecoded", anchor("http://HOST/video.flv"), "<title>a &amp;lt; b &gt; c</title>", 0, "a &lt; b > c"},
        other_case{"SevenloadAndBlank", anchor("http://HOST/video.flv"), "<title> Party | sevenload</title>", 0, "Party"},
        other_case{"SingleBlank", anchor("http://HOST/video.flv"), "<title> </title>", 0, ""},
        other_case{"NoDownloadLine", "<a href=\"/video.flv\">Download von x</a>", "<title>T</title>", 1,
                   "Other site: data line not found"},
        other_case{"NoTitleLine", anchor("http://HOST/video.flv"), "<title>T\n</title>", 1, "Other site: title line not found"},
        other_case{"LinkWithoutHost", anchor("/video.flv"), "<title>T</title>", 1, "No host in URL: /video.flv"}),
    [](const testing::TestParamInfo<other_case>& info) { return std::string(info.param.name); });

// status, reason and headers make up the server's answer to the check of the link; outcome is the
// status that the resolver has to end with.
struct check_case {
    const char* name;
    int status;
    const char* reason;
    fake::header_list headers;
    int outcome;
    const char* expected;  // link ("HOST" stands for the server), or the failure line
};

void PrintTo(const check_case& row, std::ostream* out) { *out << row.name; }

class FinalCheck : public testing::TestWithParam<check_case> {};

TEST_P(FinalCheck, TakesALocationOrFails) {
    fake::server server;
    server.on("/watch", fake::page(watch_page(data_line, "<title>YouTube - Song</title>")));
    const check_case& c = GetParam();
    // Each answer comes with a body of 100,000 bytes. Printed text is compared as a whole, so any
    // of it written to stdout would fail the row.
    server.on("/get_video", fake::page(std::string(100000, 'b'), c.status, c.reason, c.headers));
    const outcome result = resolve(server.url("/watch?v=id1"), server);
    std::string expected = c.expected;
    RE2::GlobalReplace(&expected, "HOST", server.address());
    EXPECT_EQ(result.status, c.outcome);
    if (c.outcome == 0) {
        EXPECT_EQ(result.record.link, expected);
        EXPECT_EQ(result.printed, "");
    } else {
        EXPECT_EQ(result.printed, expected + "\n" + no_page_video);
    }
}

// A Location is taken whatever the status says, even with 200 and in lower case. A relative one is
// completed from the address just asked: "?video_id=2" keeps /get_video and replaces the query,
// "../v/2.flv" becomes /v/2.flv, and "//cdn.example.net/3.flv" takes over http. Without a
// Location, a status such as 404 is a failure, and the blank after the number stays even when the
// server gives no reason.
INSTANTIATE_TEST_SUITE_P(
    Answers, FinalCheck,
    testing::Values(
        check_case{"Ok", 200, "OK", {}, 0, "http://HOST/get_video?video_id=id1&t=c2"},
        check_case{"FoundAbsolute", 302, "Found", {{"Location", "http://cdn.example.net/v/1.flv"}}, 0,
                   "http://cdn.example.net/v/1.flv"},
        check_case{"FoundRelative", 302, "Found", {{"Location", "/v/1.flv?x=1"}}, 0, "http://HOST/v/1.flv?x=1"},
        check_case{"FoundRelativePath", 302, "Found", {{"Location", "../v/2.flv"}}, 0, "http://HOST/v/2.flv"},
        check_case{"FoundQueryOnly", 303, "See Other", {{"Location", "?video_id=2"}}, 0,
                   "http://HOST/get_video?video_id=2"},
        check_case{"FoundWithoutScheme", 302, "Found", {{"Location", "//cdn.example.net/3.flv"}}, 0,
                   "http://cdn.example.net/3.flv"},
        check_case{"OkWithLocation", 200, "OK", {{"location", "http://other/2.flv"}}, 0, "http://other/2.flv"},
        check_case{"NotFound", 404, "Not Found", {}, 1, "Video file not downloadable: 404 Not Found"},
        check_case{"OwnReason", 403, "Go Away Please", {}, 1, "Video file not downloadable: 403 Go Away Please"},
        check_case{"NoReason", 500, "", {}, 1, "Video file not downloadable: 500 "}),
    [](const testing::TestParamInfo<check_case>& info) { return std::string(info.param.name); });

TEST(FinalCheck, LocationWithControlBytesIsTakenAsItStands) {
    // Escaped in every later request, such a link can no longer change one; only libcurl refuses a NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"http://a/\x01b.flv", ""}, {"http://a/\tb", ""}, {"http://a/\rb", ""},
        {std::string("http://a/b\x00.flv", 14), "Nul byte in header\n" + no_page_video}};
    for (const auto& [location, printed] : cases) {
        fake::server server;
        server.on("/watch", fake::page(watch_page(data_line, "<title>YouTube - Song</title>")));
        // The answer is written out by hand so that the control bytes reach the client unchanged.
        // The handler keeps its own copy of the location, since C++17 does not let a lambda
        // capture a structured binding by name.
        server.on("/get_video", [&, location = location](const fake::request&, fake::reply_channel& channel) {
            channel.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        });
        const outcome result = resolve(server.url("/watch?v=id1"), server);
        EXPECT_EQ(result.printed, printed);
        EXPECT_EQ(result.status, printed.empty() ? 0 : 1);
        if (printed.empty()) {
            EXPECT_EQ(result.record.link, location);
        }
    }
}

// A CR LF in an address or in a code from a page must not add a header to any request.
TEST(RequestTarget, ControlBytesAndBlanksAreEscaped) {
    fake::server server;
    const std::string code = "c d\r\x01";
    server.on("/watch", fake::page(watch_page("var swfArgs = {\"t\": \"" + code + "\", \"x\": 1};",
                                              "<title>YouTube - Song</title>")));
    server.on("/get_video", fake::page(""));
    const outcome result = resolve(server.url("/watch?v=id1&a\r\nX-Injected: 1\r\nY: b c\x7f"), server);
    ASSERT_EQ(result.status, 0) << result.printed;
    // The record keeps the code exactly as the page gave it. Escaping happens only when a request
    // is made: the same code appears as c%20d%0D%01 in the second target below.
    EXPECT_EQ(result.record.link, "http://" + server.address() + "/get_video?video_id=id1&t=" + code);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // CR, LF, blanks and the DEL byte are escaped one by one, so the text that looks like two more
    // header lines stays inside the request line.
    EXPECT_EQ(requests[0].target, "/watch?v=id1&a%0D%0AX-Injected:%201%0D%0AY:%20b%20c%7F");
    EXPECT_EQ(requests[1].target, "/get_video?video_id=id1&t=c%20d%0D%01");
    for (const auto& request : requests)
        EXPECT_EQ(request.header("X-Injected"), "") << request.head;
}

TEST(FinalCheck, ReadsNoBodyBeyondTheHeaders) {
    fake::server server;
    server.on("/watch", fake::page(watch_page(data_line, "<title>YouTube - Song</title>")));
    std::atomic<bool> body_finished{false};
    server.on("/get_video", [&](const fake::request&, fake::reply_channel& channel) {
        // Announces a huge body; the client must hang up after the headers.
        channel.send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
        const std::string piece(64 * 1024, 'v');
        // 16384 pieces of 64 KiB are exactly the 1 GiB announced. The flag is set only if the
        // client took them all; once it hangs up, a send fails and the handler returns early.
        for (int i = 0; i < 16384; ++i)
            if (!channel.send(piece))
                return;
        body_finished = true;
    });
    const outcome result = resolve(server.url("/watch?v=id1"), server);
    EXPECT_EQ(result.status, 0) << result.printed;
    EXPECT_FALSE(body_finished.load());
}

// The behaviour has the channel to itself and decides what the server sends for /watch, and when
// it falls silent.
struct limit_case {
    const char* name;
    std::function<void(fake::reply_channel&)> behaviour;
};

void PrintTo(const limit_case& row, std::ostream* out) { *out << row.name; }

class TimeLimit : public testing::TestWithParam<limit_case> {};

TEST_P(TimeLimit, EndsTheResolverWithAFailureLine) {
    fake::server server;
    server.on("/watch", [&](const fake::request&, fake::reply_channel& channel) { GetParam().behaviour(channel); });
    time_limits limits = quick_limits();
    // This bounds an exchange as a whole. The row Trickles needs it: one byte every 100 ms keeps
    // data moving for up to 30 s, so a limit on silence alone would not end it.
    limits.exchange = 3s;
    const auto started = std::chrono::steady_clock::now();
    const outcome result = resolve(server.url("/watch?v=id1"), server, limits);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.stopped) << "a time-out is a failure";
    EXPECT_NE(result.printed, "");
    // Up to two exchanges of 3 s are expected, since the page step asks for the page again after
    // the site path has failed. The server would hold on for 30 s, so ending within 10 s shows
    // that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, TimeLimit,
    testing::Values(limit_case{"SilentAfterAccept", [](fake::reply_channel& c) { c.stall(30s); }},
                    limit_case{"StallsInHeaders",
                               [](fake::reply_channel& c) {
                                   c.send("HTTP/1.1 200 OK\r\nContent-Le");
                                   c.stall(30s);
                               }},
                    limit_case{"StallsInBody",
                               [](fake::reply_channel& c) {
                                   c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nvar swf");
                                   c.stall(30s);
                               }},
                    limit_case{"Trickles",
                               [](fake::reply_channel& c) {
                                   c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
                                   for (int i = 0; i < 300 && c.send("x"); ++i)
                                       std::this_thread::sleep_for(100ms);
                               }}),
    [](const testing::TestParamInfo<limit_case>& info) { return std::string(info.param.name); });

TEST(Failures, BadAddressesGiveALineNotACrash) {
    fake::server server;
    // A port above 65535, an address with an empty host, and text that is no address.
    for (const char* url : {"http://127.0.0.1:99999/watch?v=x", "http:///nohost", "not a url at all"}) {
        const outcome result = resolve(url, server);
        EXPECT_EQ(result.status, 1) << url;
        EXPECT_NE(result.printed, "") << url;
        // The site path's line, then the page step's.
        EXPECT_EQ(std::count(result.printed.begin(), result.printed.end(), '\n'), 2) << result.printed;
    }
}

TEST(Failures, RefusedConnectionIsAFailureLine) {
    uint16_t closed_port;
    {
        // The server is given a port and is destroyed at the end of this block, which leaves a
        // port number that nothing listens on.
        fake::server gone;
        closed_port = gone.port();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
    const outcome result = resolve("http://" + closed + "/clip/x", closed);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.printed, "");
}

// The window tells which server could not be reached and why; the console keeps libcurl's words.
TEST(Failures, AnExchangeThatFailsCarriesTheHostAndTheFault) {
    const std::string closed = fake::closed_port_address();
    // Neither the resolver service nor the page answers: two lines, and why() is the page's.
    const outcome refused = resolve("http://" + closed + "/clip/x", closed);
    EXPECT_EQ(refused.why.what, failure_kind::exchange);
    EXPECT_EQ(refused.why.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused.why.host, "127.0.0.1");
    EXPECT_EQ(std::count(refused.printed.begin(), refused.printed.end(), '\n'), 2) << refused.printed;
    // What follows the first line break is the second line, the page step's, and it has to be the
    // same text that why() carries.
    EXPECT_EQ(refused.printed.substr(refused.printed.find('\n') + 1), refused.why.detail + "\n");
    EXPECT_EQ(failure_reason(refused.why), "Could not reach 127.0.0.1: no connection");

    outcome unknown;
    // The name serves as site and as resolver service, so the same line is expected twice. If the
    // surroundings cannot be set up, only this second half is skipped; the refused connection has
    // been checked by then.
    const std::string problem = without_network(
        [&] { unknown = resolve("http://klipsa-nowhere.invalid/clip/x", "klipsa-nowhere.invalid"); });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(unknown.why.what, failure_kind::exchange);
    EXPECT_EQ(unknown.why.code, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(unknown.why.host, "klipsa-nowhere.invalid");
    EXPECT_EQ(unknown.printed, "Could not resolve host: klipsa-nowhere.invalid\n"
                               "Could not resolve host: klipsa-nowhere.invalid\n");
    EXPECT_EQ(failure_reason(unknown.why), "Could not reach klipsa-nowhere.invalid: host not found");
}

TEST(Failures, OversizedPageIsRefused) {
    fake::server server;
    server.on("/watch", [](const fake::request&, fake::reply_channel& channel) {
        // No length is announced and the end of the body is the end of the connection, so the
        // client cannot refuse by a header and has to count what it receives.
        channel.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string piece(1 << 20, 'a');
        // Offers more than the limit allows, and stops as soon as the client hangs up and a send
        // fails.
        for (size_t sent = 0; sent <= max_page_size + (2u << 20) && channel.send(piece); sent += piece.size()) {
        }
    });
    // 66 MiB take seconds under the thread sanitizer: the exchange's limit must not end it first.
    time_limits limits = quick_limits();
    limits.exchange = std::chrono::seconds(60);
    // Both steps read the page, which under the thread sanitizer takes longer than the usual wait.
    const outcome result = resolve(server.url("/watch?v=big"), server, limits, 90s);
    EXPECT_EQ(result.status, 1);
    // The page step reads no more than that either, and finds no video in it.
    EXPECT_EQ(result.printed, "Page too large (over 64 MiB)\n" + no_page_video);
}

struct stop_case {
    const char* name;
    const char* page;          // the address resolved, below the server
    const char* silent_path;   // the request that gets no answer
};

void PrintTo(const stop_case& c, std::ostream* out) { *out << c.page << " with " << c.silent_path << " silent"; }

class StopRequest : public testing::TestWithParam<stop_case> {};

TEST_P(StopRequest, AbandonsASilentExchangeWithoutALine) {
    fake::server server;
    fake::add_canned_services(server, server.address());
    // Registered after the canned services, so this one path stays silent while the steps before
    // it still get their answers.
    server.on(GetParam().silent_path, [](const fake::request&, fake::reply_channel& channel) { channel.stall(30s); });
    // Both limits are far longer than the test waits, so that only the stop request can end the
    // exchange in time.
    time_limits patient;
    patient.stall = 30s;
    patient.exchange = 30s;
    service_hosts hosts;
    hosts.video = server.address();
    hosts.resolver = server.address();
    testing::internal::CaptureStdout();
    get_data resolver(server.url(GetParam().page), hosts, patient);
    resolver.start();
    const auto silent_request_arrived = [&] {
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const fake::request& r) { return r.path() == GetParam().silent_path; });
    };
    // The stop has to hit the exchange named by the row. Waiting until its request has reached the
    // server makes sure that the earlier steps are over.
    const bool arrived = wait_until(silent_request_arrived, 10s);
    // Gives the client time to go from sending its request to waiting for the answer, the state
    // that the stop has to break.
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    resolver.request_stop();
    const bool ended = wait_until([&] { return resolver.poll_status() != -1; }, 10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::string printed = testing::internal::GetCapturedStdout();
    // The assertions come after the capture is closed: one that returned earlier would leave
    // stdout captured, and gtest does not allow a second capture on top of it.
    ASSERT_TRUE(arrived) << "no request for " << GetParam().silent_path;
    ASSERT_TRUE(ended);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(resolver.poll_status(), 1);
    EXPECT_TRUE(resolver.stopped());
    EXPECT_EQ(printed, "");
}

// One row for each kind of exchange: the fetch of the page, the form posted to the resolver
// service, and the check of the link.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, StopRequest,
    testing::Values(stop_case{"page_fetch", "/watch?v=abc123", "/watch"},
                    stop_case{"resolver_form", "/clip/cats", "/"},
                    stop_case{"final_check", "/watch?v=abc123", "/get_video"}),
    [](const testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

TEST(EarlyStop, AsksNothingAndPrintsNothing) {
    fake::server server;
    fake::add_canned_services(server, server.address());
    service_hosts hosts;
    hosts.video = server.address();
    hosts.resolver = server.address();
    testing::internal::CaptureStdout();
    get_data resolver(server.url("/watch?v=abc123"), hosts, quick_limits());
    // The stop comes before the start, so start() must not clear it. The run still has to reach a
    // final status, or whoever polls it would wait for ever.
    resolver.request_stop();
    resolver.start();
    const bool ended = wait_until([&] { return resolver.poll_status() != -1; }, 10s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(resolver.poll_status(), 1);
    EXPECT_TRUE(resolver.stopped());
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(server.requests().empty());
}
