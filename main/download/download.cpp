#include "download/download.h"

#include "system/paths.h"
#include "files/part_file.h"
#include "download/segmented_download.h"
#include "system/service_config.h"
#include "http/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace klipsa {
namespace {

// Fails now, not after the whole body, when the final name cannot be made. Only looks: another download may
// rename its part onto this name at any moment, and a probe file made and removed here would remove its video.
void probe_target(const std::string& target) {
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw failed_step({failure_kind::cannot_create, EISDIR, 0, target});
        // The rename would replace a video the user has made read-only; a write
        // bit is asked for too, since root may open anything.
        if (S_ISREG(st.st_mode) && (access(target.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0))
            throw failed_step({failure_kind::cannot_write, EACCES, 0, target});
        return;
    }
    const int error = errno;
    if (error == ENOENT && !target.empty()) {
        const std::string folder = folder_of(target);
        if (access(folder.c_str(), W_OK | X_OK) == 0)
            return;
        // A folder that is there but takes no file says so with its own errno.
        if (errno != ENOENT && errno != ENOTDIR)
            throw failed_step({failure_kind::folder_not_writable, errno, 0, folder});
    }
    throw failed_step({failure_kind::cannot_create, error, 0, target});
}

// The server a connection fault was for: the link's, since a failed redirect is rare.
std::string host_of(const std::string& link) {
    try {
        return split_url(link).host;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

fdownload::fdownload(std::string link, const std::string& file_name, time_limits limits, download_options options)
    : url(std::move(link)),
      target_(absolute_path(file_name)),
      limits_(limits),
      options_(std::move(options)) {
    probe_target(target_);
    try {
        part_ = std::make_unique<part_file>(target_);
    } catch (const std::system_error& error) {
        throw failed_step({failure_kind::described, error.code().value(), 0, error.what()});
    } catch (const std::exception& error) {
        throw failed_step({failure_kind::described, 0, 0, error.what()});
    }
}

fdownload::~fdownload() {
    thread_.join();
    // A worker that never ran leaves the folder as it found it.
    if (!thread_.started() && part_ && part_->created())
        part_->discard();
}

int fdownload::record_origin(const std::string& page) { return part_->set_origin(url, page); }

const std::string& fdownload::saved_as() const { return part_->target(); }

void fdownload::start() {
    thread_.start([this] { run(); });
}

double fdownload::downloaded() const {
    // arived_len first: once it is above 0, content_len is the announced length.
    const uint64_t arrived = arived_len.load(std::memory_order_acquire);
    const uint64_t length = content_len.load(std::memory_order_acquire);
    if (length == 0)
        return 100.0;  // an announced empty body is all there
    return 100.0 * static_cast<double>(arrived) / static_cast<double>(length);
}

long long fdownload::get_filesize() const {
    return static_cast<long long>(content_len.load(std::memory_order_acquire) / 1024);
}

download_progress fdownload::progress() const {
    download_progress now;
    // arived_len first: once it is above 0, content_len is the announced length.
    now.arrived = arived_len.load(std::memory_order_acquire);
    now.resumed = std::min(resumed_.load(std::memory_order_acquire), now.arrived);
    const uint64_t length = content_len.load(std::memory_order_acquire);
    // Until then it holds 100, which only a length of 1 KB or more, or the end, tells apart.
    if (now.arrived > 0 || length / 1024 > 0 || state() != worker_state::running)
        now.total = length;
    now.attempt = attempt();
    now.attempts = retries() + 1;
    if (const int64_t at = retry_at())
        now.waiting_until = download_progress::clock::time_point(std::chrono::milliseconds(at));
    return now;
}

std::chrono::milliseconds download_progress::wait_left(clock::time_point now) const {
    if (!waiting_until)
        return std::chrono::milliseconds(0);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    return std::chrono::duration_cast<std::chrono::milliseconds>(waiting_until->time_since_epoch()) - since_epoch;
}

void fdownload::run() {
    download_outcome outcome;
    try {
        const std::string agent = std::string("(x)klipsa (") + build::home_page + ")";
        segmented_download transfer(url, *part_, options_, limits_, agent,
                                    {arived_len, content_len, attempt_, retry_at_, stop_, resumed_});
        outcome = transfer.run();
    } catch (const std::exception& error) {
        outcome = {worker_state::failed, failure_value{failure_kind::described, 0, 0, error.what()}};
    }
    failure_value why = outcome.end == worker_state::finished ? failure_value{} : std::move(outcome.failed);
    const failure_kind what = why.what;
    if (why.host.empty() &&
        (what == failure_kind::connect || what == failure_kind::host || what == failure_kind::network))
        why.host = host_of(url);
    end_.finish(outcome.end, std::move(why));
}

}  // namespace klipsa
