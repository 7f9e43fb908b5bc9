// The media of the page itself, fetched from the test server: direct media
// answers, pages whose links are confirmed, and the resolver's lines around it.
#include "resolve/page_media_step.h"
#include "resolve/resolver.h"
#include "failure/failure.h"
#include "http/http_exchange.h"
#include "http/web_get.h"

#include "fake_server.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace klipsa;
using klipsa::testing_support::quick_limits;
using klipsa::testing_support::read_file;
using klipsa::testing_support::wait_until;
using namespace std::chrono_literals;

namespace {

const fake::header_list html{{"Content-Type", "text/html; charset=utf-8"}};
// The box size 0x18 is 24, the number of bytes given here. The explicit length keeps the zero
// bytes in the string.
const std::string mp4_start(
    "\0\0\0\x18"
    "ftypisom\0\0\0\x01isomavc1",
    24);

// Pages are read from the source tree, so the tests do not depend on the directory they run in.
std::string fixture(const std::string& name) {
    return read_file(std::string(KLIPSA_SOURCE_DIR) + "/tests/data/pages/" + name);
}

// The record, or the failure that says why there is none.
struct step_result {
    video_record record;
    failure_value why;
};

// Turns a failed_step into a value, so that a test can check the record and the reason in the same
// way. Other exceptions pass through and fail the test. The stop flag stays false throughout.
step_result search(const std::string& url) {
    std::atomic<bool> stop{false};
    step_result result;
    try {
        result.record = media_of_page(url, quick_limits(), stop);
    } catch (const failed_step& failure) {
        result.why = failure.why;
    }
    return result;
}

class PageMediaStep : public testing::Test {
protected:
    fake::server server;
};

TEST_F(PageMediaStep, ADirectMediaAnswerIsTakenByItsTypeWithoutReadingItWhole) {
    // Far more than the socket buffers hold, so a body read whole would show in the count.
    const std::string path = "/files/Big%20Clip.webm";
    server.on(path, [](const fake::request&, fake::reply_channel& channel) {
        channel.send_head(200, "OK", {{"Content-Type", "video/webm"}, {"Content-Length", std::to_string(32u << 20)}});
        const std::string piece(64u << 10, 'x');
        // Offers 32 MiB in 512 pieces of 64 KiB and gives up at the first send that fails, which
        // is how the server notices that the client has closed the connection.
        for (size_t sent = 0; sent < (32u << 20) && channel.send(piece); sent += piece.size()) {
        }
    });
    const step_result found = search(server.url(path));
    ASSERT_FALSE(found.why) << failure_words(found.why);
    EXPECT_EQ(found.record.link, server.url(path));
    // The title is the last part of the path with %20 decoded and the extension taken off; the
    // file name adds the extension again.
    EXPECT_EQ(found.record.title, "Big Clip");
    EXPECT_EQ(found.record.filename, "Big Clip.webm");
    EXPECT_EQ(found.record.kind, media_kind::file);
    // The server counts a send before it is made and takes back what the closed connection refused.
    EXPECT_TRUE(wait_until([&] { return server.bytes_sent(path) < (16u << 20); }, 10s)) << server.bytes_sent(path);
}

TEST_F(PageMediaStep, AnUntypedAnswerIsTakenByItsFirstBytes) {
    // The type says nothing here, so the MP4 start has to decide. The name comes from the path
    // without its query: "/get?id=7" gives "get.mp4". The other answer has the same type, but its
    // bytes match no known medium.
    server.on("/get", fake::page(mp4_start + std::string(4096, '\0'), 200, "OK",
                                 {{"Content-Type", "application/octet-stream"}}));
    server.on("/notes", fake::page(std::string(4096, 'n'), 200, "OK", {{"Content-Type", "application/octet-stream"}}));
    const step_result found = search(server.url("/get?id=7"));
    ASSERT_FALSE(found.why) << failure_words(found.why);
    EXPECT_EQ(found.record.filename, "get.mp4");
    EXPECT_EQ(search(server.url("/notes")).why.what, failure_kind::page_without_media);
}

// The page address must show up twice: in the record, for the later download, and in the request
// that confirms the link, since a host may refuse a request without it.
TEST_F(PageMediaStep, APlayerPageIsPassedOverAndTheFoundLinkCarriesThePage) {
    server.on("/watch/page.html", fake::page(fixture("player_page_first.html"), 200, "OK", html));
    server.on("/media/real.mp4", fake::page(mp4_start, 200, "OK", {{"Content-Type", "video/mp4"}}));
    const step_result found = search(server.url("/watch/page.html"));
    ASSERT_FALSE(found.why) << failure_words(found.why);
    EXPECT_EQ(found.record.link, server.url("/media/real.mp4"));
    EXPECT_EQ(found.record.title, "Player first");
    EXPECT_EQ(found.record.filename, "Player first.mp4");
    EXPECT_EQ(found.record.referer, server.url("/watch/page.html"));
    // Without this flag the loop would pass in silence if the media link had not been requested at
    // all.
    bool checked = false;
    for (const fake::request& request : server.requests())
        if (request.path() == "/media/real.mp4") {
            EXPECT_EQ(request.header("Referer"), server.url("/watch/page.html"));
            checked = true;
        }
    EXPECT_TRUE(checked);
}

TEST_F(PageMediaStep, ALinkThatAnswersWithAWebPageIsNotMediaAndTheNextIsTried) {
    // The page offers two links. The first answers as application/octet-stream, but its bytes are
    // HTML, so it is dropped; the second has no type and is recognised as Ogg Theora.
    server.on("/page",
              fake::page("<meta property='og:video' content='/player'><video src='/v.ogv'></video>", 200, "OK", html));
    server.on("/player", fake::page("<!DOCTYPE html><html><body>player</body></html>", 200, "OK",
                                    {{"Content-Type", "application/octet-stream"}}));
    server.on("/v.ogv", fake::page(std::string("OggS\0\x02", 6) + std::string(22, '\0') + "\x80theora", 200, "OK", {}));
    const step_result found = search(server.url("/page"));
    ASSERT_FALSE(found.why) << failure_words(found.why);
    EXPECT_EQ(found.record.link, server.url("/v.ogv"));
    EXPECT_EQ(found.record.filename, "v.ogv");

    // With no second link to turn to, the failure says that the link was no media, which is not
    // the same as a page without any link.
    server.on("/only-player", fake::page("<meta property='og:video' content='/player'>", 200, "OK", html));
    EXPECT_EQ(search(server.url("/only-player")).why.what, failure_kind::media_link_not_media);
}

// The relative "clip.mov" must become /new/place/clip.mov; taken against /old it would be
// /clip.mov, which has no handler. The media link is redirected too, and the record keeps the
// address where it ended, while the Referer is the page's address after its own redirect.
TEST_F(PageMediaStep, LinksAreResolvedAgainstThePageAfterItsRedirects) {
    server.on("/old", fake::page("", 301, "Moved Permanently", {{"Location", "/new/place/page.html"}}));
    server.on("/new/place/page.html",
              fake::page("<title>Moved</title><video src='clip.mov'></video>", 200, "OK", html));
    server.on("/new/place/clip.mov", fake::page("", 302, "Found", {{"Location", "/store/clip-1"}}));
    // This answer has neither a type nor an extension in its path, just the first bytes of a
    // QuickTime file.
    server.on("/store/clip-1", fake::page(std::string("\0\0\0\x14"
                                                      "ftypqt  ",
                                                      12),
                                          200, "OK", {}));
    const step_result found = search(server.url("/old"));
    ASSERT_FALSE(found.why) << failure_words(found.why);
    EXPECT_EQ(found.record.link, server.url("/store/clip-1"));
    EXPECT_EQ(found.record.referer, server.url("/new/place/page.html"));
    EXPECT_EQ(found.record.filename, "Moved.mov");
}

// Each cause has its own kind or wording, because the user reads these sentences. A 404 from the
// page and a 404 from the link on it are told apart, and a picture is a readable answer that
// simply holds no video.
TEST_F(PageMediaStep, FailuresSayWhy) {
    server.on("/gone", fake::page("<title>gone</title>", 404, "Not Found", html));
    server.on("/script", fake::page(fixture("script_player.html"), 200, "OK", html));
    server.on("/dead-link", fake::page("<video src='/missing.mp4'></video>", 200, "OK", html));
    // It redirects to itself, so only a limit on the number of redirects can end it.
    server.on("/loop", fake::page("", 302, "Found", {{"Location", "/loop"}}));
    server.on("/ftp", fake::page("", 302, "Found", {{"Location", "ftp://files.example/a.mp4"}}));
    server.on("/picture", fake::page("\x89PNG\r\n", 200, "OK", {{"Content-Type", "image/png"}}));

    const step_result gone = search(server.url("/gone"));
    EXPECT_EQ(gone.why.what, failure_kind::page_status);
    EXPECT_EQ(failure_words(gone.why), "The page answered HTTP 404 Not Found");
    EXPECT_EQ(failure_words(search(server.url("/script")).why),
              "No video on this page: it may be built by a script, or protected");
    // No handler is set for /missing.mp4, so the server's own 404 is what the link answers.
    const step_result dead = search(server.url("/dead-link"));
    EXPECT_EQ(failure_words(dead.why), "The video link of the page answered HTTP 404 Not Found");
    EXPECT_EQ(search(server.url("/loop")).why.what, failure_kind::too_many_redirects);
    EXPECT_EQ(search(server.url("/ftp")).why.what, failure_kind::not_web_address);
    EXPECT_EQ(search(server.url("/picture")).why.what, failure_kind::page_without_media);
    // The same failure as for /ftp, though here the given address itself is not a web address and
    // no redirect is involved.
    EXPECT_EQ(search("ftp://files.example/a.mp4").why.what, failure_kind::not_web_address);
}

TEST_F(PageMediaStep, StreamLinksAreFoundAsStreams) {
    server.on("/live", fake::page(fixture("hls_stream.html"), 200, "OK", html));
    // Typed as text/plain, so the answer's type does not show that it is a stream.
    server.on("/master.m3u8", fake::page("#EXTM3U\n#EXT-X-VERSION:3\n", 200, "OK", {{"Content-Type", "text/plain"}}));
    server.on("/show", fake::page("<meta property='og:video' content='/master.m3u8'>", 200, "OK", html));
    const step_result found = search(server.url("/show"));
    ASSERT_FALSE(found.why) << failure_words(found.why);
    EXPECT_EQ(found.record.kind, media_kind::hls);
    server.on("/manifest.mpd", fake::page("<MPD/>", 200, "OK", {{"Content-Type", "application/dash+xml"}}));
    // Here the address is the manifest itself and not a page with a link, and the answer's type
    // gives the kind.
    EXPECT_EQ(search(server.url("/manifest.mpd")).record.kind, media_kind::dash);
}

// The server stalls for 10 s and the flag is set after 200 ms, so an end within 3 s comes well
// before the stall is over. media_of_page is called directly because search keeps its own flag,
// which cannot be set from outside.
TEST_F(PageMediaStep, AStopEndsTheStep) {
    server.on("/slow", [](const fake::request&, fake::reply_channel& channel) { channel.stall(10s); });
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.store(true);
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(media_of_page(server.url("/slow"), quick_limits(), stop), exchange_stopped);
    // EXPECT_THROW catches whatever is thrown, so this join is reached. The thread uses locals of
    // the test, and destroying it unjoined would end the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

struct resolution {
    // -1 while the resolver is still at work, 0 when a record was found and 1 when there is none.
    int status = -1;
    video_record record;
    failure_value why;
    std::string printed;
};

// The whole resolver, its site paths pointed at the test server, which knows no such page.
resolution resolve(const std::string& url, const fake::server& server) {
    service_hosts hosts;
    hosts.video = server.address();
    hosts.resolver = server.address();
    // Starts before the resolver is made, so that each line it prints is caught.
    testing::internal::CaptureStdout();
    get_data resolver(url, hosts, quick_limits());
    resolver.start();
    const bool ended = wait_until([&] { return resolver.poll_status() != -1; }, 20s);
    resolution result;
    result.status = resolver.poll_status();
    // The record and the reason are read only once the status has left -1; before that they are
    // not yet the result.
    if (ended) {
        result.record = resolver.data;
        result.why = resolver.why();
    }
    // Must be reached on both paths, as GoogleTest allows one capture of stdout at a time. The
    // check on `ended` comes after it for that reason, and its message is not swallowed by the
    // capture.
    result.printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    return result;
}

// The site path fails first, as the server does not know the page there. That failure must stay
// silent once the page step has found a video, hence the empty output and the unset reason.
TEST_F(PageMediaStep, TheResolverTriesThePageAfterTheSitePathAndPrintsNoLineOnSuccess) {
    server.on("/clip/page", fake::page(fixture("two_sources.html"), 200, "OK", html));
    server.on("/new/clip.webm", fake::page("\x1A\x45\xDF\xA3 webm", 200, "OK", {{"Content-Type", "video/webm"}}));
    const resolution found = resolve(server.url("/clip/page"), server);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.printed, "");
    EXPECT_EQ(found.record.link, server.url("/new/clip.webm"));
    EXPECT_EQ(found.record.filename, "Two sources.webm");
    EXPECT_FALSE(found.why);
}

// Both failures are printed in the order of the attempts, but why() gives the reason of the page
// step, which came last.
TEST_F(PageMediaStep, WhenBothFailTheSitePathLineComesFirst) {
    server.on("/clip/empty", fake::page("<title>Empty</title>", 200, "OK", html));
    const resolution failed = resolve(server.url("/clip/empty"), server);
    EXPECT_EQ(failed.status, 1);
    // The test server answers the resolver's form with a 404 page, which has no download line.
    EXPECT_EQ(failed.printed,
              "Other site: data line not found\n"
              "No video on this page: it may be built by a script, or protected\n");
    EXPECT_EQ(failed.why.what, failure_kind::page_without_media);
}

}  // namespace
