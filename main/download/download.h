#pragma once

#include "settings/download_options.h"
#include "failure/failure.h"
#include "http/time_limits.h"
#include "work/worker_end.h"
#include "work/worker_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace klipsa {

class part_file;

// What a download has brought at one moment, as both front ends show it.
struct download_progress {
    using clock = std::chrono::steady_clock;

    uint64_t arrived = 0;
    // What of `arrived` an earlier run had brought: a part this run continues, counted whole once confirmed.
    uint64_t resumed = 0;
    // Unknown until the answer has told the length.
    std::optional<uint64_t> total;
    // The attempt under way, from 1, of `attempts` allowed.
    int attempt = 1;
    int attempts = 1;
    // While the download waits to try again: when it will.
    std::optional<clock::time_point> waiting_until;
    // A stream's segments: those written, of how many; both 0 for a single file, and the total until its list is read.
    uint64_t segments_done = 0;
    uint64_t segments_total = 0;

    // How long the wait has still to go at `now`, in whole milliseconds.
    std::chrono::milliseconds wait_left(clock::time_point now) const;
};

// Copies the file behind a download link into a local file on a thread of
// its own. The body goes into "<file name>.part" beside the target, which is
// renamed onto the target only once the body is complete, so a failed
// download never destroys an earlier copy; a part that a later download can
// continue stays after a failure or a stop.
class fdownload {
public:
    // Throws failed_step (a std::runtime_error that carries why) when the
    // file cannot be created in its folder; no thread is started then. A relative
    // name is taken in the working directory of this moment.
    fdownload(std::string url, const std::string& file_name, time_limits limits = {}, download_options options = {});
    ~fdownload();
    fdownload(const fdownload&) = delete;
    fdownload& operator=(const fdownload&) = delete;

    // Records on the part that it comes from this link and from `page`; before start(). 0 or the errno. From then
    // on only a file from the same page is replaced: another file of the name makes the download a numbered one.
    int record_origin(const std::string& page);
    // The file the body went into, once state() is finished: the name given, or a numbered one beside it.
    const std::string& saved_as() const;
    void start();
    void run();
    // Asks the transfer to end soon (well within a second); the part stays for a later resume.
    void request_stop() { stop_.store(true, std::memory_order_release); }

    // Percentage received: 100 * arived_len / content_len.
    double downloaded() const;
    // The announced length in whole KB; 0 until it has arrived.
    long long get_filesize() const;

    worker_state state() const { return end_.state(); }
    // Why it failed or stopped; read only after state() has left running.
    const failure_value& why() const { return end_.why(); }
    // The words of why().
    std::string failure() const { return failure_words(why()); }
    // The counters of this moment, the placeholder of content_len decoded.
    download_progress progress() const;
    // The attempt under way, from 1; it grows with each retry that brought no new byte.
    int attempt() const { return attempt_.load(std::memory_order_acquire); }
    int retries() const { return options_.retries; }
    // steady_clock milliseconds since its epoch of the next try while the
    // download waits to retry, else 0.
    int64_t retry_at() const { return retry_at_.load(std::memory_order_acquire); }

    const std::string url;
    // Bytes received and written so far.
    std::atomic<uint64_t> arived_len{0};
    // 100 until the answer's "Content-Length" has arrived; set before the first byte is counted.
    std::atomic<uint64_t> content_len{100};

private:
    const std::string target_;
    const time_limits limits_;
    const download_options options_;
    std::unique_ptr<part_file> part_;
    std::atomic<int> attempt_{1};
    std::atomic<int64_t> retry_at_{0};
    std::atomic<uint64_t> resumed_{0};
    std::atomic<bool> stop_{false};
    worker_end end_;
    worker_thread thread_;
};

}  // namespace klipsa
