#include "resolver.h"
#include "console.h"
#include "translation.h"

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    using namespace klipsa;
    setup_translation();
    for (int i = 1; i < argc; ++i) {
        const std::string url = argv[i];
        print_line("----");
        print_line(fill("URL           : %(url)s", {{"url", url}}));
        get_data resolver(url);
        resolver.start();
        while (resolver.poll_status() == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
