#include "download.h"

#include "curl_handle.h"
#include "file_names.h"
#include "http_head.h"
#include "service_config.h"
#include "text_utils.h"
#include "url.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>

namespace klipsa {
namespace {

constexpr size_t stream_buffer_size = 1u << 20;
constexpr long most_redirects = 10;

std::system_error system_failure(const std::string& what, int error) {
    return std::system_error(error, std::generic_category(), what);
}

// Fails now, not after the whole body, when the final name cannot be made.
void probe_target(const std::string& target) {
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        unlink(target.c_str());
        return;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw system_failure("Cannot create " + target, EISDIR);
        // The rename would replace a video the user has made read-only; a write
        // bit is asked for too, since root may open anything.
        if (S_ISREG(st.st_mode) && (access(target.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0))
            throw system_failure("Cannot write " + target, EACCES);
        return;
    }
    throw system_failure("Cannot create " + target, error);
}

// Like mkstemp, but the file gets the permissions the umask gives any new
// file, since it becomes the user's video.
int create_temporary(const std::string& folder, std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    const std::string stem = folder == "/" ? "/.klipsa-" : folder + "/.klipsa-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem;
        for (int i = 0; i < 6; ++i)
            candidate += letters[pick() % (sizeof letters - 1)];
        candidate += ".part";
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST)
            throw system_failure("Cannot create a file in " + folder, errno);
    }
    throw system_failure("Cannot create a file in " + folder, EEXIST);
}

}  // namespace

struct fdownload::transfer {
    fdownload& owner;
    head_reader reader;
    uint64_t announced = 0;
    // Set once this answer's length is in `content_len`; its body counts from then on.
    bool published = false;
    bool missing_length = false;
    uint64_t received = 0;
    int write_error = 0;
};

fdownload::fdownload(std::string link, const std::string& file_name, time_limits limits)
    : url(std::move(link)), target_(absolute_path(file_name)), limits_(limits) {
    probe_target(target_);
    stream_buffer_ = std::make_unique<char[]>(stream_buffer_size);
    const int fd = create_temporary(folder_of(target_), temporary_);
    file.reset(fdopen(fd, "wb"));
    if (!file) {
        const int error = errno;
        close(fd);
        unlink(temporary_.c_str());
        throw system_failure("Cannot open " + temporary_, error);
    }
    setvbuf(file.get(), stream_buffer_.get(), _IOFBF, stream_buffer_size);
}

fdownload::~fdownload() {
    thread_.join();
    discard_temporary();
}

void fdownload::start() {
    thread_.start([this] { run(); });
}

void fdownload::discard_temporary() {
    file.reset();
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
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

size_t fdownload::on_header(char* data, size_t size, size_t count, void* user) {
    auto& progress = *static_cast<transfer*>(user);
    const size_t length = size * count;
    // Every answer of a redirect chain has its own head; only the last one's length counts.
    if (progress.reader.take(std::string_view(data, length)) != head_reader::line_kind::end)
        return length;
    const response_head& head = progress.reader.head();
    if (head.status < 200 || head.status >= 300)
        return length;
    const auto announced = head.content_length();
    if (!announced) {
        progress.missing_length = true;
        return 0;
    }
    progress.announced = *announced;
    progress.owner.content_len.store(progress.announced, std::memory_order_release);
    progress.published = true;
    return length;
}

size_t fdownload::on_body(char* data, size_t size, size_t count, void* user) {
    auto& progress = *static_cast<transfer*>(user);
    const size_t length = size * count;
    // Bodies of answers that are not the file (redirects) are dropped.
    if (!progress.published)
        return length;
    errno = 0;
    if (std::fwrite(data, 1, length, progress.owner.file.get()) != length) {
        progress.write_error = errno ? errno : EIO;
        return 0;
    }
    progress.received += length;
    progress.owner.arived_len.store(progress.received, std::memory_order_release);
    return length;
}

std::string fdownload::transfer_file(transfer& progress) {
    curl_easy_ptr curl = make_curl_handle();
    CURL* handle = curl.get();
    const std::string agent = std::string("(x)klipsa (") + build::home_page + ")";
    char error[CURL_ERROR_SIZE] = {0};
    const std::string target = escape_request_bytes(url);
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    apply_common_options(handle, limits_, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, most_redirects);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &progress);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &progress);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (progress.write_error)
        return "Cannot write " + temporary_ + ": " + std::generic_category().message(progress.write_error);
    if (progress.missing_length)
        return "The answer has no valid Content-Length";
    if (result == CURLE_HTTP_RETURNED_ERROR)
        return "HTTP error " + std::to_string(status);
    if (result != CURLE_OK && result != CURLE_PARTIAL_FILE)
        return error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OK && !progress.published)
        return "Unexpected HTTP status " + std::to_string(status);
    if (result == CURLE_PARTIAL_FILE || progress.received < progress.announced)
        return "Body cut short: " + std::to_string(progress.received) + " of " + std::to_string(progress.announced) +
               " bytes";

    if (std::fflush(file.get()) != 0)
        return "Cannot write " + temporary_ + ": " + std::generic_category().message(errno);
    if (std::fclose(file.release()) != 0)
        return "Cannot write " + temporary_ + ": " + std::generic_category().message(errno);
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        return "Cannot rename the download to " + target_ + ": " + std::generic_category().message(errno);
    temporary_.clear();
    return {};
}

void fdownload::run() {
    std::string reason;
    try {
        transfer progress{*this};
        reason = file ? transfer_file(progress) : std::string("The download has already run");
    } catch (const std::exception& error) {
        reason = error.what();
    }
    if (reason.empty()) {
        state_.store(download_state::finished, std::memory_order_release);
        return;
    }
    discard_temporary();
    failure_ = std::move(reason);
    state_.store(download_state::failed, std::memory_order_release);
}

}  // namespace klipsa
