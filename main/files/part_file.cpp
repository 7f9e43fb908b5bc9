#include "files/part_file.h"

#include "text/console.h"
#include "files/durable_file.h"
#include "files/file_names.h"
#include "system/paths.h"
#include "files/file_origin.h"
#include "files/part_state_slot.h"
#include "text/translation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace klipsa {

namespace {

constexpr size_t trailer_size = 2 * part_file::slot_size;
// Write-back of the body is started after this many bytes, so that a sync waits for little.
constexpr uint64_t write_back_step = 8u << 20;
// Renamed or replaced between the opening and the lock this often in a row, the name is given up.
constexpr int most_openings = 16;

std::string read_up_to(int fd, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, &out[got], size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

uint64_t bytes_in(const std::vector<byte_range>& ranges) {
    uint64_t sum = 0;
    for (const byte_range& range : ranges)
        sum += range.size();
    return sum;
}

std::string boot_id_of_this_system() {
    const unique_fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {};
    std::string id = read_up_to(fd.get(), 0, longest_boot_id);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

// Only a file that this user alone made and may change can be continued: a link, another's file, a second
// name or a file others can write could make the download write elsewhere or splice in foreign bytes.
bool ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

part_file_calls system_calls() {
    part_file_calls calls;
    calls.lock = [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
    calls.sync_data = [](int fd) {
        while (::fdatasync(fd) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    };
    calls.boot_id = boot_id_of_this_system();
    return calls;
}

part_file::part_file(std::string target, part_file_calls calls)
    : target_(std::move(target)),
      path_(part_path_for(target_)),
      calls_(std::move(calls)) {
    for (int opening = 0; !open_once(); ++opening)
        if (opening == most_openings)
            throw std::system_error(EAGAIN, std::generic_category(), path_);
}

// One try at opening the part: false when the name must be looked at again.
bool part_file::open_once() {
    unique_fd fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    bool made = false;
    if (!fd && errno == ENOENT) {
        fd.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664));
        if (!fd && errno == EEXIST)
            return false;
        made = true;
    }
    if (!fd && errno == ELOOP) {
        set_aside();
        return false;
    }
    if (!fd)
        throw std::system_error(errno, std::generic_category(), path_);
    // Another download may have renamed the part onto its target meanwhile: only the locked file that still
    // bears the name is ours to use.
    const int lock_error = calls_.lock(fd.get());
    struct stat st {};
    struct stat named {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path_);
    if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return false;
    if (lock_error == EWOULDBLOCK)
        throw std::runtime_error(fill(_("%(file)s is being downloaded already"), {{"file", target_}}));
    if (!ours(st)) {
        fd.reset();
        set_aside();
        return false;
    }
    fd_ = std::move(fd);
    created_ = made;
    read_states(static_cast<uint64_t>(st.st_size));
    return true;
}

void part_file::set_aside() {
    for (int number = 1;; ++number) {
        const std::string aside =
            suffixed_path(path_, number == 1 ? ".set-aside" : ".set-aside-" + std::to_string(number));
        int renamed = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) {  // a file system that cannot refuse to replace
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0)
                errno = EEXIST;
            else
                renamed = ::rename(path_.c_str(), aside.c_str());
        }
        if (renamed == 0) {
            print_line(fill(_("%(file)s cannot be continued safely; it was renamed to %(aside)s and the download "
                              "starts anew"),
                            {{"file", path_}, {"aside", aside}}));
            return;
        }
        if (errno == ENOENT)
            return;  // gone meanwhile
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), path_);
    }
}

void part_file::read_states(uint64_t size) {
    if (size < trailer_size)
        return;
    const uint64_t total = size - trailer_size;
    std::optional<decoded_slot> found[2];
    int synced = -1;
    int trusted = -1;
    for (int slot = 0; slot < 2; ++slot) {
        found[slot] = decoded_slot_of(read_up_to(fd_.get(), total + slot * slot_size, slot_size), total);
        if (!found[slot])
            continue;
        const decoded_slot& state = *found[slot];
        sequence_ = std::max(sequence_, state.sequence);
        if (state.boot_id.empty() && (synced < 0 || state.sequence > found[synced]->sequence))
            synced = slot;
        // A state written without a sync before a restart may claim bytes that never reached the disk.
        const bool trust = state.boot_id.empty() || state.boot_id == calls_.boot_id;
        if (trust && (trusted < 0 || state.sequence > found[trusted]->sequence))
            trusted = slot;
    }
    if (trusted >= 0)
        recorded_ = found[trusted]->state;
    synced_slot_ = synced >= 0 ? synced : trusted >= 0 ? trusted : 1;
}

void part_file::start_over(uint64_t total, validator_kind kind, std::string validator) {
    if (validator.size() > longest_validator) {
        kind = validator_kind::none;
        validator.clear();
    }
    state_ = part_state{kind, std::move(validator), total, {}};
    done_bytes_ = 0;
    int error = 0;
    if (!fd_)
        error = EBADF;
    // The body and its state slots must fit in a file offset; a file system that holds less says EFBIG itself.
    else if (total > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - trailer_size)
        error = EFBIG;
    else if (::ftruncate(fd_.get(), 0) != 0 || ::ftruncate(fd_.get(), static_cast<off_t>(total + trailer_size)) != 0)
        error = errno;
    // Both slots get their blocks now, so that a full disk cannot keep a later state from being written.
    else if ((error = ::posix_fallocate(fd_.get(), static_cast<off_t>(total), trailer_size)) == 0)
        error = write_state(true);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), path_);
}

void part_file::resume() {
    if (!recorded_)
        throw std::logic_error("no recorded state in " + path_);
    state_ = *recorded_;
    done_bytes_ = bytes_in(state_.done);
}

int part_file::write_at(uint64_t offset, const char* data, size_t size) {
    if (!fd_)
        return EBADF;
    if (offset > state_.total || size > state_.total - offset)
        return EINVAL;
    if (const int error = write_all(fd_.get(), offset, data, size))
        return error;
    unflushed_ += size;
    if (unflushed_ >= write_back_step) {
        ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed_ = 0;
    }
    return 0;
}

void part_file::mark_done(byte_range written) {
    written.end = std::min(written.end, state_.total);
    if (written.empty())
        return;
    std::vector<byte_range>& done = state_.done;
    auto first = std::lower_bound(done.begin(), done.end(), written.begin,
                                  [](const byte_range& range, uint64_t begin) { return range.end < begin; });
    auto last = first;
    for (; last != done.end() && last->begin <= written.end; ++last) {
        written.begin = std::min(written.begin, last->begin);
        written.end = std::max(written.end, last->end);
        done_bytes_ -= last->size();
    }
    done.insert(done.erase(first, last), written);
    done_bytes_ += written.size();
}

int part_file::checkpoint() {
    if (!fd_)
        return EBADF;
    if (const int error = calls_.sync_data(fd_.get()))
        return error;
    return write_state(true);
}

int part_file::record() {
    if (!fd_)
        return EBADF;
    return calls_.boot_id.empty() ? 0 : write_state(false);
}

// A synced state is written after the body's sync and synced itself; only then is its slot kept from others.
int part_file::write_state(bool synced) {
    const size_t slot = 1 - synced_slot_;
    const std::string bytes = encoded_slot(state_, sequence_ + 1, synced ? std::string() : calls_.boot_id);
    if (const int error = write_all(fd_.get(), state_.total + slot * slot_size, bytes.data(), bytes.size()))
        return error;
    ++sequence_;
    if (!synced)
        return 0;
    if (const int error = calls_.sync_data(fd_.get()))
        return error;
    synced_slot_ = slot;
    return 0;
}

int part_file::commit() {
    if (!fd_)
        return EBADF;
    if (done_bytes_ != state_.total)
        return EINVAL;
    if (::ftruncate(fd_.get(), static_cast<off_t>(state_.total)) != 0)
        return errno;
    // The name claims a complete video: its bytes must be on the disk first.
    int error = calls_.sync_data(fd_.get());
    if (error == 0)
        error = page_ ? move_onto_free_name(path_, target_, *page_)
                      : (::rename(path_.c_str(), target_.c_str()) == 0 ? 0 : errno);
    if (error != 0) {
        // Put the state back, so that the complete part is not fetched again.
        if (::ftruncate(fd_.get(), static_cast<off_t>(state_.total + trailer_size)) == 0)
            write_state(true);
        return error;
    }
    fd_.reset();
    const unique_fd directory(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory)
        ::fsync(directory.get());
    return 0;
}

void part_file::discard() {
    fd_.reset();
    ::unlink(path_.c_str());
    state_ = part_state{};
    done_bytes_ = 0;
}

int part_file::set_origin(const std::string& link, const std::string& page) {
    if (!fd_)
        return EBADF;
    page_ = page;
    if (::fsetxattr(fd_.get(), origin_attribute, link.data(), link.size(), 0) != 0 ||
        ::fsetxattr(fd_.get(), referrer_attribute, page.data(), page.size(), 0) != 0)
        return errno;
    return 0;
}

}  // namespace klipsa
