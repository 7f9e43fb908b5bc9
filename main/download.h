#pragma once

#include "failure.h"
#include "part_file.h"
#include "segmented_download.h"
#include "time_limits.h"
#include "worker_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace klipsa {

// How a download ended; `running` until the worker's last write.
enum class download_state { running, finished, failed, stopped };

// Copies the file behind a download link into a local file on a thread of
// its own. The body goes into "<file name>.part" beside the target, which is
// renamed onto the target only once the body is complete, so a failed
// download never destroys an earlier copy; a part that a later download can
// continue stays after a failure or a stop.
class fdownload {
public:
    // Throws std::runtime_error (with the system's reason) when the file
    // cannot be created in its folder; no thread is started then. A relative
    // name is taken in the working directory of this moment.
    fdownload(std::string url, const std::string& file_name, time_limits limits = {}, download_options options = {});
    ~fdownload();
    fdownload(const fdownload&) = delete;
    fdownload& operator=(const fdownload&) = delete;

    void start();
    void run();
    // Asks the transfer to end soon (well within a second); the part stays for a later resume.
    void request_stop() { stop_.store(true, std::memory_order_release); }

    // Percentage received: 100 * arived_len / content_len.
    double downloaded() const;
    // The announced length in whole KB; 0 until it has arrived.
    long long get_filesize() const;

    download_state state() const { return state_.load(std::memory_order_acquire); }
    // Why it failed; read only after state() has returned failed.
    const std::string& failure() const { return failure_; }
    // What failed, as a value; read as failure() is.
    const failure_value& failed() const { return failed_; }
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
    bool part_was_there_ = false;
    std::string failure_;
    failure_value failed_;
    std::atomic<int> attempt_{1};
    std::atomic<int64_t> retry_at_{0};
    std::atomic<bool> stop_{false};
    std::atomic<download_state> state_{download_state::running};
    worker_thread thread_;
};

}  // namespace klipsa
