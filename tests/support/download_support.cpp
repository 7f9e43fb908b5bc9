/*
 * Helpers that run the download worker against one local server shared by the whole test program,
 * and then check the file, the counters and the traffic. A test usually builds an address with
 * ranged_url, passes it to fetch, and then compares the saved file and what the server recorded
 * under the same name. Those records build up for the life of the server, so each case needs a
 * name of its own.
 */
#include "download_support.h"

#include "canned_services.h"
#include "test_helpers.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <utility>

namespace klipsa::testing_support {

using namespace std::chrono_literals;

fake::server& file_server() {
    static const std::unique_ptr<fake::server> server = [] {
        auto made = std::make_unique<fake::server>();
        // The server has to exist before its services are added, because its own address goes into
        // the links they hand out.
        fake::add_canned_services(*made, made->address());
        fake::add_file_faults(*made);
        return made;
    }();
    return *server;
}

testing::AssertionResult holds_video(const std::string& path, uint64_t size, int version) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return testing::AssertionFailure() << path << " cannot be read";
    std::string piece(1 << 20, '\0');
    uint64_t offset = 0;
    // The last read usually comes up short and fails, though it has delivered bytes, so gcount
    // decides whether there is more to check. A file of 1.5 MiB gives 1048576 bytes, then 524288
    // from a failed read, then 0, which ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        const size_t got = static_cast<size_t>(in.gcount());
        // Checked before comparing, so a file that is too long is reported as such and not as
        // different bytes.
        if (offset + got > size)
            return testing::AssertionFailure() << path << " is longer than " << size << " bytes";
        if (piece.compare(0, got, fake::video_bytes(offset, got, version)) != 0)
            return testing::AssertionFailure() << path << " differs within bytes " << offset << ".." << offset + got;
        offset += got;
    }
    if (offset != size)
        return testing::AssertionFailure() << path << " has " << offset << " bytes, not " << size;
    return testing::AssertionSuccess();
}

download_options quick_options() {
    download_options options;
    options.retries = 2;
    // Every connection from the first answer on, as once more have proved to bring more: the tests of how
    // pieces are shared out see them shared on a local server, where one connection would do.
    options.find_connections = false;
    options.first_retry_wait = 20ms;
    options.checkpoint_interval = 100ms;
    return options;
}

download_result fetch(const std::string& url, const std::string& target, download_options options) {
    fdownload worker(url, target, quick_limits(), options);
    worker.start();
    const bool ended = wait_until([&] { return worker.state() != worker_state::running; }, 60s);
    // A plain expectation lets the function go on after a timeout, so the caller still gets the
    // counters, with the state left at running.
    EXPECT_TRUE(ended) << "download of " << url << " did not end";
    download_result result;
    result.state = worker.state();
    if (result.state != worker_state::finished)
        result.failure = worker.failure();
    result.arrived = worker.arived_len.load();
    result.length = worker.content_len.load();
    result.percent = worker.downloaded();
    result.kb = worker.get_filesize();
    return result;
}

// `extra` is appended after the size and so must begin with "&", as in "&cut=1000".
std::string ranged_url(const std::string& name, uint64_t size, const std::string& extra) {
    return file_server().url("/ranged/" + name + "?size=" + std::to_string(size) + extra);
}

std::vector<fake::request> requests_for(const std::string& name) {
    std::vector<fake::request> found;
    for (const fake::request& r : file_server().requests())
        if (r.path() == "/ranged/" + name)
            found.push_back(r);
    return found;
}

uint64_t fetched(const std::string& name) { return file_server().bytes_sent("/ranged/" + name); }

std::vector<uint64_t> answers_sent(const std::string& name) { return file_server().answer_bytes("/ranged/" + name); }

uint64_t settled_fetched(const std::string& name) {
    // No real count equals this start value, so the first look can never pass for a settled one.
    uint64_t last = UINT64_MAX;
    const bool settled = wait_until(
        [&] {
            const uint64_t now = fetched(name);
            // Stores the new count and compares it with the one before, so success means two looks
            // in a row saw the same number.
            return std::exchange(last, now) == now;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(100));
    EXPECT_TRUE(settled) << "the server went on sending " << name;
    return last;
}

}  // namespace klipsa::testing_support
