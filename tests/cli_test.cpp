// The real klipsa program, run inside a private network where the service
// hosts are this test's own server on port 80.
#include "canned_services.h"
#include "fake_server.h"
#include "private_network.h"
#include "service_config.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>

using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

// Set by main() before the tests run. Empty means the private network is up and `services` holds a
// server; otherwise it says what went wrong and `services` stays null.
std::string namespace_problem;
std::unique_ptr<fake::server> services;

// Runs the built program with `args` after its own path and gives back its exit code and output.
// The working directory matters: with KLIPSA_BIN_DIR the program finds its staged catalogs, with
// "/" it does not, so the default keeps the output English.
process_result run_klipsa(const std::vector<std::string>& args, const std::vector<std::string>& env = {"LANG=C"},
                      const std::string& cwd = "/") {
    std::vector<std::string> argv{std::string(KLIPSA_BIN_DIR) + "/klipsa"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env, cwd, 60s);
}

class Klipsa : public testing::Test {
protected:
    // The skip returns from SetUp before `services` is touched, as it is null when the network
    // could not be set up. Clearing the log lets a test take requests()[0] as the first request of
    // its own run.
    void SetUp() override {
        if (!namespace_problem.empty())
            GTEST_SKIP() << "no private network for the end-to-end tests: " << namespace_problem;
        services->clear_requests();
    }
};

// A block carries its own opening and closing rule, so blocks of two addresses can be joined as
// they are and show two rules in a row.
const char* const youtube_block =
    "----\n"
    "URL           : http://www.youtube.com/watch?v=abc123\n"
    "Download link : http://youtube.com/files/abc123.flv\n"
    "Videoname     : Test video\n"
    "----\n";

}  // namespace

TEST_F(Klipsa, ResolvesAYouTubeAddress) {
    const process_result run = run_klipsa({"http://www.youtube.com/watch?v=abc123"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, youtube_block);
}

TEST_F(Klipsa, ResolvesAnotherSiteThroughTheResolverService) {
    const process_result run = run_klipsa({"http://videos.example.net/clip/cats"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : http://videos.example.net/clip/cats\n"
              "Download link : http://youtube.com/files/cats.flv\n"
              "Videoname     : Cats & Dogs\n"
              "----\n");
    const auto requests = services->requests();
    // An assertion that ends the test, because requests[0] below must not be read from an empty
    // list.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Host"), klipsa::build::resolver_host);
    EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(Klipsa, UnsupportedAddressGivesTheFailureBlock) {
    const process_result run = run_klipsa({"http://videos.example.net/nothing"});
    // An address that cannot be resolved still ends with exit code 0; the failure shows in the
    // printed block alone.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : http://videos.example.net/nothing\n"
              "Other site: data line not found\n"
              "Could not fetch the wanted line. Wrong URL or unsupported video portal!\n"
              "----\n");
}

TEST_F(Klipsa, TwoAddressesGiveTwoBlocksInOrder) {
    // The failing address comes first, to show that the program goes on to the next one after a
    // failure.
    const process_result run =
        run_klipsa({"http://www.youtube.com/watch?v=gone", "http://www.youtube.com/watch?v=abc123"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, std::string("----\n"
                                   "URL           : http://www.youtube.com/watch?v=gone\n"
                                   "Video file not downloadable: 404 Not Found\n"
                                   "Could not fetch the wanted line. Wrong URL or unsupported video portal!\n"
                                   "----\n") +
                           youtube_block);
}

TEST_F(Klipsa, NoAddressesPrintNothing) {
    const process_result run = run_klipsa({});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
}

TEST_F(Klipsa, SpeaksGermanWithTheStagedCatalogs) {
    // The same environment as in EnglishWhenNoCatalogIsFound. There the working directory is "/"
    // and the text stays English, so it is the directory passed here that brings in the German
    // catalog.
    const std::vector<std::string> german{"LANG=C.UTF-8", "LANGUAGE=de"};
    const process_result run =
        run_klipsa({"http://www.youtube.com/watch?v=abc123", "http://videos.example.net/nothing"}, german, KLIPSA_BIN_DIR);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "----\n"
              "URL           : http://www.youtube.com/watch?v=abc123\n"
              "Downloadlink  : http://youtube.com/files/abc123.flv\n"
              "Videoname     : Test video\n"
              "----\n"
              "----\n"
              "URL           : http://videos.example.net/nothing\n"
              "Andere Seite: Datenzeile nicht gefunden\n"
              "Konnte die gesuchte Zeile nicht holen. Falsche URL oder nicht unterstütztes Videoportal!\n"
              "----\n");
}

TEST_F(Klipsa, EnglishWhenNoCatalogIsFound) {
    const process_result run = run_klipsa({"http://videos.example.net/nothing"}, {"LANG=C.UTF-8", "LANGUAGE=de"}, "/");
    EXPECT_NE(run.out.find("Other site: data line not found\n"), std::string::npos) << run.out;
}

// The order matters: the private network must stand before the server takes port 80 in it, and the
// canned answers must be in place before a test runs the program. A network that cannot be entered
// leaves `services` null and the tests skip instead of failing. The server is ended by reset()
// before main returns, not left to the destruction of globals.
int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    testing::InitGoogleTest(&argc, argv);
    namespace_problem = enter_private_network(
        {klipsa::build::video_host, std::string("www.") + klipsa::build::video_host, klipsa::build::resolver_host,
         "videos.example.net"});
    if (namespace_problem.empty())
        services = std::make_unique<fake::server>(80);
    if (services)
        fake::add_canned_services(*services, klipsa::build::video_host);
    const int result = RUN_ALL_TESTS();
    services.reset();
    return result;
}
