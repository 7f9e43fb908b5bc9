// The test services as a program of their own, for trying the real programs
// by hand and for the benchmarks: fake_services [PORT [LINK_HOST]].
// Besides the canned services and the file faults it answers
//   /stats/bytes?path=PATH      the bytes sent so far in answers to PATH (written as is, not encoded)
//   /stats/requests?path=PATH   the requests so far for PATH
#include "canned_services.h"
#include "fake_server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
    fake::server services(static_cast<uint16_t>(port));
    const std::string link_host = argc > 2 ? argv[2] : services.address();
    fake::add_canned_services(services, link_host);
    fake::add_file_faults(services);
    services.on("/stats/bytes", [&services](const fake::request& req, fake::reply_channel& channel) {
        channel.answer(200, "OK", {{"Content-Type", "text/plain"}},
                       std::to_string(services.bytes_sent(req.param("path"))) + "\n");
    });
    services.on("/stats/requests", [&services](const fake::request& req, fake::reply_channel& channel) {
        const std::vector<fake::request> all = services.requests();
        const std::string path = req.param("path");
        const auto count = std::count_if(all.begin(), all.end(), [&](const fake::request& r) { return r.path() == path; });
        channel.answer(200, "OK", {{"Content-Type", "text/plain"}}, std::to_string(count) + "\n");
    });
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    std::printf("serving on %s, links to %s\n", services.address().c_str(), link_host.c_str());
    std::fflush(stdout);
    while (!stop_requested)
        pause();
    return 0;
}
