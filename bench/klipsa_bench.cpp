// Runs the core's workers without the graphical program, for the benchmarks.
//   klipsa_bench download URL FILE [CONNECTIONS [RETRIES [at-once]]]
//                                       one download; prints seconds, bytes, peak RSS (KiB)
//                                       and the connections and retries the worker was asked for;
//                                       at-once runs all connections from the first answer on,
//                                       without finding out first whether more bring more
//   klipsa_bench stream URL FOLDER [CONNECTIONS [RETRIES]]
//                                       one HLS or DASH stream into FOLDER/bench.*; prints seconds, bytes,
//                                       peak RSS (KiB), the connections and retries asked for, the segments
//                                       and the file it made
//   klipsa_bench check URL              the resolver's final check; prints seconds and bytes read
//   klipsa_bench resolve URL SERVICES   one resolution against host:port SERVICES; prints seconds
//   klipsa_bench page URL               the step that reads the page itself, its link's check included;
//                                       prints CPU seconds and seconds
#include "download/download.h"
#include "http/http_exchange.h"
#include "resolve/page_media_step.h"
#include "stream/stream_download.h"
#include "resolve/resolver.h"
#include "http/url.h"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace klipsa {
struct download_options;
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Bytes this process has taken in through read-like calls, sockets included.
long long bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

int download(const char* url, const char* file, int connections, int retries, bool at_once) {
    const auto start = clock_type::now();
    klipsa::download_options options;
    options.connections = connections;
    options.retries = retries;
    options.find_connections = !at_once;
    std::optional<klipsa::fdownload> worker;
    worker.emplace(url, file, klipsa::time_limits{}, options);
    worker->start();
    while (worker->state() == klipsa::worker_state::running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double elapsed = seconds_since(start);
    if (worker->state() != klipsa::worker_state::finished) {
        std::fprintf(stderr, "download failed: %s\n", worker->failure().c_str());
        return 1;
    }
    std::printf("%.6f %llu %ld %d %d\n", elapsed, static_cast<unsigned long long>(worker->arived_len.load()),
                peak_rss_kib(), connections, retries);
    return 0;
}

int stream(const char* url, const char* folder, int connections, int retries) {
    const auto start = clock_type::now();
    klipsa::download_options options;
    options.connections = connections;
    options.retries = retries;
    const auto worker = klipsa::download_stream(klipsa::stream_link{url, "", klipsa::stream_kind::unknown, ""}, folder,
                                                "bench", klipsa::time_limits{}, options);
    while (worker->state() == klipsa::worker_state::running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double elapsed = seconds_since(start);
    if (worker->state() != klipsa::worker_state::finished) {
        std::fprintf(stderr, "stream failed: %s\n", worker->failure().c_str());
        return 1;
    }
    const klipsa::stream_segments segments = worker->segments();
    std::printf("%.6f %llu %ld %d %d %llu %s\n", elapsed,
                static_cast<unsigned long long>(worker->progress().arrived), peak_rss_kib(), connections, retries,
                static_cast<unsigned long long>(segments.total), worker->outputs().front().c_str());
    return 0;
}

int check(const char* url) {
    const long long before = bytes_read();
    const auto start = clock_type::now();
    const klipsa::http_answer answer =
        klipsa::http_get(klipsa::split_url(url), klipsa::time_limits{}, klipsa::body_handling::headers_only);
    const double elapsed = seconds_since(start);
    std::printf("%.6f %lld %ld\n", elapsed, bytes_read() - before, answer.status);
    return 0;
}

int resolve(const char* url, const char* services) {
    klipsa::service_hosts hosts;
    hosts.video = services;
    hosts.resolver = services;
    const auto start = clock_type::now();
    klipsa::get_data resolver(url, hosts);
    resolver.start();
    while (resolver.poll_status() == -1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = seconds_since(start);
    if (resolver.poll_status() != 0)
        return 1;
    std::printf("%.6f\n", elapsed);
    return 0;
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int page_step(const char* url) {
    const std::atomic<bool> stop{false};
    const auto start = clock_type::now();
    const double cpu_start = cpu_seconds();
    try {
        const klipsa::video_record found = klipsa::media_of_page(url, klipsa::time_limits{}, stop);
        if (found.link.empty())
            return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%.6f %.6f\n", cpu_seconds() - cpu_start, seconds_since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && argc <= 7 && std::strcmp(argv[1], "download") == 0 &&
        (argc < 7 || std::strcmp(argv[6], "at-once") == 0))
        return download(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 4, argc > 5 ? std::atoi(argv[5]) : 5,
                        argc == 7);
    if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "stream") == 0)
        return stream(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 4, argc > 5 ? std::atoi(argv[5]) : 5);
    if (argc == 3 && std::strcmp(argv[1], "check") == 0)
        return check(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "resolve") == 0)
        return resolve(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "page") == 0)
        return page_step(argv[2]);
    std::fprintf(stderr, "usage: klipsa_bench download URL FILE [CONNECTIONS [RETRIES [at-once]]] | check URL | resolve URL HOST:PORT"
                         " | page URL"
                         " | stream URL FOLDER [CONNECTIONS [RETRIES]]\n");
    return 2;
}
