#include "download.h"

#include "file_names.h"
#include "service_config.h"
#include "translation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace klipsa {
namespace {

std::system_error system_failure(const std::string& what, int error) {
    return std::system_error(error, std::generic_category(), what);
}

// Fails now, not after the whole body, when the final name cannot be made.
void probe_target(const std::string& target) {
    const unique_fd made(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (made) {
        unlink(target.c_str());
        return;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw system_failure(fill(_("Cannot create %(file)s"), {{"file", target}}), EISDIR);
        // The rename would replace a video the user has made read-only; a write
        // bit is asked for too, since root may open anything.
        if (S_ISREG(st.st_mode) && (access(target.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0))
            throw system_failure(fill(_("Cannot write %(file)s"), {{"file", target}}), EACCES);
        return;
    }
    throw system_failure(fill(_("Cannot create %(file)s"), {{"file", target}}), error);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

fdownload::fdownload(std::string link, const std::string& file_name, time_limits limits, download_options options)
    : url(std::move(link)), target_(absolute_path(file_name)), limits_(limits), options_(options) {
    probe_target(target_);
    part_was_there_ = exists(target_ + ".part");
    part_ = std::make_unique<part_file>(target_);
}

fdownload::~fdownload() {
    thread_.join();
    // A worker that never ran leaves the folder as it found it.
    if (!thread_.started() && !part_was_there_ && part_)
        part_->discard();
}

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

void fdownload::run() {
    download_outcome outcome;
    try {
        const std::string agent = std::string("(x)klipsa (") + build::home_page + ")";
        segmented_download transfer(url, *part_, options_, limits_, agent,
                                    {arived_len, content_len, attempt_, retry_at_, stop_});
        outcome = transfer.run();
    } catch (const std::exception& error) {
        outcome = {download_end::failed, failure_value{failure_kind::other, 0, error.what()}};
    }
    failed_ = std::move(outcome.failed);
    failure_ = failure_text(failed_);
    const download_state end = outcome.end == download_end::finished  ? download_state::finished
                               : outcome.end == download_end::stopped ? download_state::stopped
                                                                      : download_state::failed;
    state_.store(end, std::memory_order_release);
}

}  // namespace klipsa
