#pragma once

#include "handles.h"
#include "time_limits.h"
#include "worker_thread.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace klipsa {

// How a download ended; `running` until the worker's last write.
enum class download_state { running, finished, failed };

// Copies the file behind a download link into a local file on a thread of
// its own. The body goes into a temporary file beside the target, which is
// renamed onto the target only once the body is complete, so a failed
// download never destroys an earlier copy.
class fdownload {
public:
    // Throws std::runtime_error (with the system's reason) when the file
    // cannot be created in its folder; no thread is started then.
    fdownload(std::string url, const std::string& file_name, time_limits limits = {});
    ~fdownload();
    fdownload(const fdownload&) = delete;
    fdownload& operator=(const fdownload&) = delete;

    void start();
    void run();

    // Percentage received: 100 * arived_len / content_len.
    double downloaded() const;
    // The announced length in whole KB; 0 until it has arrived.
    long long get_filesize() const;

    download_state state() const { return state_.load(std::memory_order_acquire); }
    // Why it failed; read only after state() has returned failed.
    const std::string& failure() const { return failure_; }

    const std::string url;
    // Bytes received and written so far.
    std::atomic<uint64_t> arived_len{0};
    // 100 until the answer's "Content-Length" has arrived; set before the first byte is counted.
    std::atomic<uint64_t> content_len{100};

private:
    struct transfer;
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    std::string transfer_file(transfer& progress);
    void discard_temporary();

    const std::string target_;
    std::string temporary_;
    // Declared before `file`, so it outlives the stream that uses it.
    std::unique_ptr<char[]> stream_buffer_;
    file_ptr file;
    const time_limits limits_;
    std::string failure_;
    std::atomic<download_state> state_{download_state::running};
    worker_thread thread_;
};

}  // namespace klipsa
