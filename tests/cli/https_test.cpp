// The real klipsa program on pages of today's web: over https with a CA of
// this test's own, made with openssl and bind-mounted over the system's CA
// bundle inside a private network, so the program runs as shipped.
#include "fake_server.h"
#include "private_network.h"
#include "system/service_config.h"
#include "test_helpers.h"
#include "tls_front.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>

using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

// Why the tests can't run, empty when all is ready. main fills it before the first test, and SetUp
// skips on it.
std::string setup_problem;
// Both TLS fronts are set up with port 80, where this server listens, so one set of pages and one
// list of requests serve http and https alike.
std::unique_ptr<fake::server> site;
std::unique_ptr<fake::tls_front> trusted;
// Shows a certificate signed by a CA that is missing from the mounted bundle, so a correct host
// name alone must not be enough.
std::unique_ptr<fake::tls_front> untrusted;
std::unique_ptr<temp_dir> keys;

// The length 24 is passed because the header holds zero bytes, at which a plain C string would
// end. The literal is split after \x18 because the f of "ftyp" is a hex digit and would be read as
// part of the escape. With the filler the clip is 300024 bytes long.
const std::string clip = std::string(
                             "\0\0\0\x18"
                             "ftypisom\0\0\0\x01isomavc1",
                             24) +
                         std::string(300000, 'v');

// Runs in the keys folder, so the steps can use bare file names. An empty result means success, as
// with the other set-up functions here; otherwise it names the subcommand and carries its error
// output. `args` must not be empty, since args[0] is that subcommand.
std::string openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const process_result run = run_process(argv, {"PATH=/usr/bin:/bin"}, keys->path(), 60s);
    return run.exit_code == 0 ? std::string() : "openssl " + args[0] + " failed: " + run.err;
}

// A CA and a server certificate it signs for `names`; files <ca>.pem, <server>.pem and <server>.key.
std::string make_certificates(const std::string& ca, const std::string& server, const std::string& names) {
    // The order matters, as each step reads files of the earlier ones: first a self-signed CA,
    // then the server's key and signing request, then the certificate signed with the CA's key.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca + ".key",
         "-out", ca + ".pem", "-days", "2", "-subj", "/CN=" + ca, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server + ".key",
         "-out", server + ".csr", "-subj", "/CN=" + server},
        {"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial", "-out",
         server + ".pem", "-days", "2", "-extfile", server + ".ext"},
    };
    // The last step reads this file through -extfile, so it has to exist before the loop. Clients
    // match the host name against subjectAltName, so a name left out here fails verification even
    // under a trusted CA.
    write_file(keys->file(server + ".ext"), "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
    for (const auto& step : steps)
        if (std::string problem = openssl(step); !problem.empty())
            return problem;
    return {};
}

// Stops at the first problem and returns it. The certificates come first because the mount and the
// fronts use their files. After an early return `site` is still null, which main checks for.
std::string set_up_https() {
    keys = std::make_unique<temp_dir>();
    if (std::string problem = make_certificates("klipsa-test-ca", "site", "DNS:video.test,DNS:media.test");
        !problem.empty())
        return problem;
    if (std::string problem = make_certificates("unknown-ca", "stranger", "DNS:untrusted.test"); !problem.empty())
        return problem;
    // Only this test's CA is trusted inside the namespace: the program reads the bundle as shipped.
    if (mount(keys->file("klipsa-test-ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
              nullptr) != 0)
        return std::string("bind-mounting the CA bundle: ") + std::strerror(errno);
    site = std::make_unique<fake::server>(80);
    trusted = std::make_unique<fake::tls_front>(443, 80, keys->file("site.pem"), keys->file("site.key"));
    untrusted = std::make_unique<fake::tls_front>(8443, 80, keys->file("stranger.pem"), keys->file("stranger.key"));
    // A front reports a failed start through problem(), so both have to be asked before the set-up
    // counts as done.
    if (!trusted->problem().empty())
        return trusted->problem();
    return untrusted->problem();
}

const fake::header_list html{{"Content-Type", "text/html; charset=utf-8"}};

// A page whose video is an HLS playlist on media.test; /stream/LIST.m3u8 names the segments of `stream_lists`.
// Each segment is /stream/seg-N; /stream/hop-N sends to it over https, /stream/drop-N over plain http.
const std::map<std::string, std::vector<std::string>> stream_lists{
    {"downgrade", {"drop-0", "seg-1", "seg-2"}},
    {"https-hop", {"seg-0", "hop-1", "seg-2"}},
};

// Segment 0 carries the MP4 header of `clip`; segment 1 is 30000 times 'b' and segment 2 is 30000
// times 'c'. As no two are alike, a missing or misplaced part shows in the joined file.
std::string stream_segment(int n) {
    // Not MPEG-TS: the joined parts keep their bytes as they came, with or without ffmpeg.
    return n == 0 ? clip.substr(0, 40000) : std::string(30000, static_cast<char>('a' + n));
}

void add_stream(fake::server& server) {
    for (const auto& [name, segments] : stream_lists) {
        std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
        for (const std::string& segment : segments)
            list += "#EXTINF:1.0,\n" + segment + "\n";
        // The end tag marks the playlist as finished; without it the stream would count as live.
        list += "#EXT-X-ENDLIST\n";
        server.on("/stream/" + name + ".m3u8",
                  fake::page(list, 200, "OK", {{"Content-Type", "application/vnd.apple.mpegurl"}}));
        server.on("/stream/" + name + ".html",
                  fake::page("<html><head><title>Stream " + name + "</title></head><body><video src=\"https://media.test/stream/" +
                                 name + ".m3u8\"></video></body></html>",
                             200, "OK", html));
    }
    for (int n = 0; n < 3; ++n) {
        const std::string seg = "/stream/seg-" + std::to_string(n);
        server.on(seg, fake::page(stream_segment(n), 200, "OK", {{"Content-Type", "video/mp4"}}));
        server.on("/stream/hop-" + std::to_string(n),
                  fake::page("", 302, "Found", {{"Location", "https://media.test" + seg}}));
        // The target also answers over plain http on port 80, so a client that followed this
        // redirect would get the segment and leave a request for seg-N behind. That is what the
        // downgrade test looks for.
        server.on("/stream/drop-" + std::to_string(n),
                  fake::page("", 302, "Found", {{"Location", "http://media.test" + seg}}));
    }
}

// The page offers three candidates: an embedded player of type text/html, the real file, and an
// advertisement in the body. Only the file on media.test may be reported. The title has to come
// from og:title rather than <title>, with its entities decoded: &#8211; becomes the en dash, E2 80
// 93 in UTF-8.
void add_pages(fake::server& server) {
    server.on("/watch/page.html",
              fake::page("<html><head><title>Site &amp; name</title>"
                         "<meta property=\"og:title\" content=\"Caf&eacute; &#8211; clip\">"
                         "<meta property=\"og:video\" content=\"https://player.test/embed/1\">"
                         "<meta property=\"og:video:type\" content=\"text/html\">"
                         "<meta property=\"og:video:secure_url\" content=\"https://media.test/files/clip.mp4\">"
                         "<meta property=\"og:video:type\" content=\"video/mp4\">"
                         "</head><body><video src=\"/ads/ad.mp4\"></video></body></html>",
                         200, "OK", html));
    server.on("/files/clip.mp4", fake::page(clip, 200, "OK", {{"Content-Type", "video/mp4"}}));
    server.on("/to-https",
              fake::page("", 301, "Moved Permanently", {{"Location", "https://video.test/watch/page.html"}}));
    server.on("/to-http", fake::page("", 302, "Found", {{"Location", "http://video.test/watch/page.html"}}));
    add_stream(server);
}

// HOME is the working folder, so a test that passes its own folder gives the program an empty home
// too. The default "/" serves the tests that save nothing.
process_result run_klipsa(const std::vector<std::string>& args, const std::string& cwd = "/") {
    std::vector<std::string> argv{std::string(KLIPSA_BIN_DIR) + "/klipsa"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {"LANG=C", "HOME=" + cwd}, cwd, 60s);
}

class KlipsaHttps : public testing::Test {
protected:
    void SetUp() override {
        // This has to come before `site` is used, as the server may not exist when the set-up
        // failed.
        if (!setup_problem.empty())
            GTEST_SKIP() << "no private network with a CA of our own: " << setup_problem;
        // The server is shared by all tests of the suite, so its log is emptied for the counts to
        // cover one test alone.
        site->clear_requests();
    }

    std::vector<fake::request> requests_for(const std::string& path) const {
        std::vector<fake::request> found;
        for (const fake::request& request : site->requests())
            if (request.path() == path)
                found.push_back(request);
        return found;
    }
};

// The title is spelled as UTF-8 bytes: the program has to print them unchanged although it runs
// with LANG=C.
const char* const found_block =
    "Download link : https://media.test/files/clip.mp4\n"
    "Videoname     : Caf\xC3\xA9 \xE2\x80\x93 clip\n"
    "----\n";

TEST_F(KlipsaHttps, FindsThePagesOwnVideoOverVerifiedHttps) {
    const process_result run = run_klipsa({"https://video.test/watch/page.html"});
    EXPECT_EQ(run.exit_code, 0);
    // The site paths fail without a line, as the page step found the video.
    EXPECT_EQ(run.out, "----\nURL           : https://video.test/watch/page.html\n" + std::string(found_block));
    // Without -d the file is asked for exactly once. Referer must be the page's address, and Host
    // must be the file's own host although both names lead to the same server.
    const auto checks = requests_for("/files/clip.mp4");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("Referer"), "https://video.test/watch/page.html");
    EXPECT_EQ(checks[0].header("Host"), "media.test");
    EXPECT_TRUE(requests_for("/ads/ad.mp4").empty());
}

// The URL line keeps the address as it was given, not the one the redirect led to.
TEST_F(KlipsaHttps, FollowsARedirectFromHttpToHttps) {
    const process_result run = run_klipsa({"http://video.test/to-https"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "----\nURL           : http://video.test/to-https\n" + std::string(found_block));
}

TEST_F(KlipsaHttps, DownloadsTheFileUnderItsTitleAndRealType) {
    temp_dir folder;
    const process_result run = run_klipsa({"-d", "https://video.test/watch/page.html"}, folder.path());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Comparing the whole folder also shows that no partial or helper file is left beside the
    // result.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Caf\xC3\xA9 \xE2\x80\x93 clip.mp4"});
    EXPECT_EQ(read_file(folder.file("Caf\xC3\xA9 \xE2\x80\x93 clip.mp4")), clip);
    const auto fetches = requests_for("/files/clip.mp4");
    // At least two requests are expected, as the file is looked at before it is downloaded.
    // Further ones are allowed, but each must carry the page as its Referer.
    ASSERT_GE(fetches.size(), 2u);
    for (const fake::request& fetch : fetches)
        EXPECT_EQ(fetch.header("Referer"), "https://video.test/watch/page.html");
}

struct refusal {
    const char* address;
    const char* words;  // the start of the step's line
};

// The first address reaches the front with the trusted CA, but its certificate covers only
// video.test and media.test. The second has a matching name under an unknown CA. The third passes
// both checks and is then sent to plain http.
TEST_F(KlipsaHttps, NeitherAWrongNameNorAnUnknownCaNorADowngradeIsTrusted) {
    const refusal cases[] = {
        {"https://wronghost.test/watch/page.html", "TLS failure with wronghost.test: "},
        {"https://untrusted.test:8443/watch/page.html", "TLS failure with untrusted.test: SSL certificate problem: "},
        {"https://video.test/to-http",
         "Refused the redirect from video.test to http://video.test/watch/page.html: https is never left for http"},
    };
    for (const refusal& c : cases) {
        temp_dir folder;
        const process_result run = run_klipsa({"-d", c.address}, folder.path());
        EXPECT_EQ(run.exit_code, 1) << c.address;
        // The newline in front makes sure the words begin a line. What follows them is left open,
        // as part of it is the TLS library's own text.
        EXPECT_NE(run.out.find(std::string("\n") + c.words), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Could not fetch the wanted line."), std::string::npos) << run.out;
        EXPECT_TRUE(folder_entries(folder.path()).empty()) << c.address;
    }
    // The log isn't cleared between the cases, so these two checks cover all three. The page
    // exists over plain http as well, so a followed downgrade would show up here.
    EXPECT_TRUE(requests_for("/files/clip.mp4").empty());
    EXPECT_TRUE(requests_for("/watch/page.html").empty()) << "a page was served past a refused step";
}

// A segment's redirect is followed only where it stays on https: a stream fetched over https never goes on over
// plain http, however the playlist's server sends its segments.
TEST_F(KlipsaHttps, AStreamSegmentFollowsHttpsRedirectsButNeverOneToHttp) {
    {
        temp_dir folder;
        const process_result run =
            run_klipsa({"-d", "https://video.test/stream/https-hop.html"}, folder.path());
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Stream https-hop.mp4"}) << run.err;
        // The three parts in playlist order, 40000 + 30000 + 30000 bytes, with the redirected one
        // in its place.
        EXPECT_EQ(read_file(folder.file("Stream https-hop.mp4")),
                  stream_segment(0) + stream_segment(1) + stream_segment(2));
        const auto hops = requests_for("/stream/hop-1");
        ASSERT_EQ(hops.size(), 1u);
        EXPECT_EQ(hops[0].header("Referer"), "https://video.test/stream/https-hop.html");
        // The playlist names hop-1 and not seg-1, so this request can only come from following the
        // redirect.
        EXPECT_EQ(requests_for("/stream/seg-1").size(), 1u) << "the redirect was not followed";
    }
    // Both halves use the same server, and the checks below need a log without the first half's
    // segments.
    site->clear_requests();
    {
        temp_dir folder;
        const process_result run = run_klipsa({"-d", "https://video.test/stream/downgrade.html"}, folder.path());
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("Download failed: Refused the redirect from media.test to http://media.test/stream/seg-0: "
                               "https is never left for http\n"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(folder_entries(folder.path()).empty()) << run.err;
        // Without this check the next one would also pass if the program had given up before it
        // reached the segment.
        EXPECT_FALSE(requests_for("/stream/drop-0").empty()) << "the segment was never asked for";
        EXPECT_TRUE(requests_for("/stream/seg-0").empty()) << "the segment went on over plain http";
    }
}

}  // namespace

// The network and the certificates are needed once for the whole run, so they are set up here and
// not in a fixture. InitGoogleTest comes first, as it reads the flag that is tested below.
int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    // SSL_write to a client that has gone must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no network and no certificates.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    setup_problem = enter_private_network({"video.test", "media.test", "wronghost.test", "untrusted.test",
                                           klipsa::build::video_host, klipsa::build::resolver_host});
    if (setup_problem.empty())
        setup_problem = set_up_https();
    // The server is missing if the network or one of the steps before it failed. The tests run in
    // either case and are then skipped with the reason.
    if (site)
        add_pages(*site);
    const int result = RUN_ALL_TESTS();
    // Taken down in reverse: the fronts before the server behind them, and the folder with their
    // certificates last.
    trusted.reset();
    untrusted.reset();
    site.reset();
    keys.reset();
    return result;
}
