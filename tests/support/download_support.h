#pragma once

#include "download/download.h"
#include "fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace klipsa::testing_support {

// The file server of a download test program: canned services and file faults,
// started once for the program.
fake::server& file_server();

// Whether the file holds exactly `size` generated video bytes of `version`.
testing::AssertionResult holds_video(const std::string& path, uint64_t size, int version = 1);

// Short waits between attempts and few of them, so a failing case ends soon.
download_options quick_options();

struct download_result {
    worker_state state = worker_state::running;
    std::string failure;
    uint64_t arrived = 0;
    uint64_t length = 0;
    double percent = 0;
    long long kb = 0;
};

// Runs one worker to its end (bounded in time) and takes its counters.
download_result fetch(const std::string& url, const std::string& target, download_options options = quick_options());

// The address of a ranged file of the file server, its requests and the body bytes sent for it.
std::string ranged_url(const std::string& name, uint64_t size, const std::string& extra = "");
std::vector<fake::request> requests_for(const std::string& name);
uint64_t fetched(const std::string& name);
// Head and body of each answer for it, in the order of its requests.
std::vector<uint64_t> answers_sent(const std::string& name);
// What `fetched` says once it no longer grows: the server goes on sending on a connection the client has left
// until a send fails.
uint64_t settled_fetched(const std::string& name);

}  // namespace klipsa::testing_support
