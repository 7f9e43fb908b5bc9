/*
 * Runs the command line: it reads the arguments, answers a usage error, --help or --version at
 * once, and otherwise resolves the addresses strictly one after another. Each address gets its own
 * get_data, which is started, polled until its status leaves -1, and only then asked for the link
 * and title.
 */
#include "command_line.h"
#include "resolver.h"
#include "console.h"
#include "translation.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Writes to stderr, apart from the results, and hands back 2 as the exit status for main to
// return.
int usage_problem(const std::string& problem) {
    using namespace klipsa;
    const std::string line = fill(_("klipsa: %(problem)s (see klipsa --help)"), {{"problem", problem}});
    std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace klipsa;
    setup_translation();
    // Every argument is read before anything is fetched, so a mistyped option
    // costs no exchange with the services.
    const command_line line = parse_command_line({argv + 1, argv + argc}, download_offer::unknown);
    // An error outranks --help and --version, so a line the parser rejects ends with status 2
    // whatever else it asks for.
    if (!line.error.empty())
        return usage_problem(line.error);
    if (line.help) {
        print_line(_("Usage: klipsa [OPTION]... [URL]...\n"
                     "Prints the direct link to the video file and the title of the video\n"
                     "for each video page address URL, in order.\n"
                     "\n"
                     "  -h, --help     show this help and exit\n"
                     "      --version  show the version and exit\n"
                     "      --         end the options; every later argument is an address"));
        return 0;
    }
    if (line.version) {
        print_line(version_line());
        return 0;
    }
    for (const std::string& url : line.addresses) {
        print_line("----");
        print_line(fill("URL           : %(url)s", {{"url", url}}));
        get_data resolver(url);
        resolver.start();
        // -1 means the resolver is still at work; the sleep keeps this wait from spinning on the
        // processor.
        while (resolver.poll_status() == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only status 0 means data is filled in; any other final status prints the failure line,
        // and the loop goes on to the next address.
        if (resolver.poll_status() == 0) {
            print_line(fill(_("Download link : %(dlink)s"), {{"dlink", resolver.data.link}}));
            print_line(fill("Videoname     : %(vname)s", {{"vname", resolver.data.title}}));
        } else {
            print_line(_("Could not fetch the wanted line. Wrong URL or unsupported video portal!"));
        }
        print_line("----");
    }
    return 0;
}
