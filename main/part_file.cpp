/*
 * Keeps an unfinished download in one file: the body at its final offsets, followed by a trailer
 * of two slots that record which byte ranges are done. The constructor opens and locks the file
 * and looks for a recorded state; then either start_over or resume must set the working state
 * before bytes are written. After that, write_at stores bytes, mark_done notes them in memory, and
 * checkpoint makes both durable. commit cuts the trailer off and renames the file to its target,
 * while discard deletes it. The slots are written in turn, so a torn write leaves the other one
 * readable.
 */
#include "part_file.h"

#include "file_names.h"
#include "translation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace klipsa {

namespace {

constexpr char slot_magic[8] = {'K', 'L', 'I', 'P', 'S', 'A', 'P', 'T'};
constexpr uint32_t slot_version = 1;
// magic, version, used length, sequence, total, kind and padding, validator length
constexpr size_t slot_header = 8 + 4 + 4 + 8 + 8 + 4 + 4;
constexpr size_t range_bytes = 16;
constexpr size_t trailer_size = 2 * part_file::slot_size;

// The common reflected CRC-32; the table is built once, on the first call.
uint32_t crc32(const char* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Writes the lowest byte first whatever the machine's own order, so 0x0102 as uint32_t becomes 02
// 01 00 00. get reads the same order back.
template <typename T>
void put(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF));
}

template <typename T>
T get(const char* in) {
    uint64_t value = 0;
    // The step through unsigned char matters: a byte of 0x80 or more could otherwise be
    // sign-extended and set all the higher bits.
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return static_cast<T>(value);
}

std::string encoded_slot(const part_state& state, uint64_t sequence) {
    // The two 4s are the range count and the checksum. Ranges that don't fit are dropped from the
    // end of the list, which is harmless: after a resume their bytes merely count as missing and
    // are fetched again.
    const size_t room = (part_file::slot_size - slot_header - state.validator.size() - 4 - 4) / range_bytes;
    const size_t ranges = std::min(state.done.size(), room);
    std::string out(slot_magic, sizeof slot_magic);
    put<uint32_t>(out, slot_version);
    // The used length covers everything, checksum included: with no validator and one range it is
    // 40 + 0 + 4 + 16 + 4 = 64.
    put<uint32_t>(out, slot_header + state.validator.size() + 4 + ranges * range_bytes + 4);
    put<uint64_t>(out, sequence);
    put<uint64_t>(out, state.total);
    put<uint32_t>(out, static_cast<uint8_t>(state.kind));
    put<uint32_t>(out, state.validator.size());
    out += state.validator;
    put<uint32_t>(out, ranges);
    for (size_t i = 0; i < ranges; ++i) {
        put<uint64_t>(out, state.done[i].begin);
        put<uint64_t>(out, state.done[i].end);
    }
    // Must come last, since it covers every byte before it.
    put<uint32_t>(out, crc32(out.data(), out.size()));
    return out;
}

struct decoded_slot {
    part_state state;
    uint64_t sequence = 0;
};

// Accepts only a whole, undamaged slot that describes a body of `total` bytes.
std::optional<decoded_slot> decoded(const std::string& slot, uint64_t total) {
    if (slot.size() < slot_header + 8 || std::memcmp(slot.data(), slot_magic, sizeof slot_magic) != 0 ||
        get<uint32_t>(&slot[8]) != slot_version)
        return std::nullopt;
    const size_t used = get<uint32_t>(&slot[12]);
    // The length is checked before it serves as an index; the smallest valid slot is the header
    // plus an empty range count and the checksum, 48 bytes.
    if (used < slot_header + 8 || used > slot.size() ||
        get<uint32_t>(&slot[used - 4]) != crc32(slot.data(), used - 4))
        return std::nullopt;
    decoded_slot out;
    out.sequence = get<uint64_t>(&slot[16]);
    out.state.total = get<uint64_t>(&slot[24]);
    const uint32_t kind = get<uint32_t>(&slot[32]);
    const size_t validator_size = get<uint32_t>(&slot[36]);
    // The total must match the one derived from the file's size, so a slot written for a body of
    // another length is refused.
    if (out.state.total != total || kind > static_cast<uint8_t>(validator_kind::last_modified) ||
        validator_size > part_file::longest_validator || slot_header + validator_size + 8 > used)
        return std::nullopt;
    out.state.kind = static_cast<validator_kind>(kind);
    out.state.validator.assign(&slot[slot_header], validator_size);
    const size_t count_at = slot_header + validator_size;
    const size_t ranges = get<uint32_t>(&slot[count_at]);
    if (used != count_at + 4 + ranges * range_bytes + 4)
        return std::nullopt;
    for (size_t i = 0; i < ranges; ++i) {
        const char* at = &slot[count_at + 4 + i * range_bytes];
        const byte_range range{get<uint64_t>(at), get<uint64_t>(at + 8)};
        // Ranges must ascend with at least one byte between them, as mark_done leaves them: after
        // 0-10 the next may begin at 11, not at 10, because touching ranges would have been
        // merged.
        const uint64_t after = out.state.done.empty() ? 0 : out.state.done.back().end + 1;
        if (range.empty() || range.begin < after || range.end > total)
            return std::nullopt;
        out.state.done.push_back(range);
    }
    return out;
}

// Returns 0 or an errno value. pwrite may take fewer bytes than asked, so the loop goes on from
// where it stopped.
int write_all(int fd, uint64_t offset, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
        offset += static_cast<uint64_t>(wrote);
    }
    return 0;
}

// End of file or a read error gives a shorter string rather than a failure; decoded then rejects
// what is incomplete.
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

}  // namespace

part_file_calls system_calls() {
    part_file_calls calls;
    // LOCK_NB makes a second holder fail at once instead of waiting; the lock goes when the
    // descriptor is closed.
    calls.lock = [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
    calls.sync_data = [](int fd) {
        while (::fdatasync(fd) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    };
    return calls;
}

part_file::part_file(std::string target, part_file_calls calls)
    : target_(std::move(target)), path_(part_path_for(target_)), calls_(std::move(calls)) {
    // No O_TRUNC here: an earlier run's bytes must survive until the caller picks resume or
    // start_over.
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_)
        throw std::system_error(errno, std::generic_category(), path_);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path_);
    if (!S_ISREG(st.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), path_);
    // Two downloads of one video at once would write over each other's bytes.
    if (calls_.lock(fd_.get()) != 0)
        throw std::runtime_error(fill(_("%(file)s is being downloaded already"), {{"file", target_}}));
    // A file too short for a trailer, such as one just created, has no recorded state, so only
    // start_over can follow.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < trailer_size)
        return;
    const uint64_t total = size - trailer_size;
    for (size_t slot = 0; slot < 2; ++slot) {
        const std::optional<decoded_slot> found = decoded(read_up_to(fd_.get(), total + slot * slot_size, slot_size), total);
        // The higher sequence wins. If slot 0 holds 7 and slot 1 holds 6 or is damaged, slot 0 is
        // taken and the next write goes to slot 1 as 8.
        if (found && (!recorded_ || found->sequence > sequence_)) {
            recorded_ = found->state;
            sequence_ = found->sequence;
            newest_slot_ = slot;
        }
    }
}

void part_file::start_over(uint64_t total, validator_kind kind, std::string validator) {
    // decoded refuses a slot with a longer validator, so the download is recorded without one
    // instead.
    if (validator.size() > longest_validator) {
        kind = validator_kind::none;
        validator.clear();
    }
    state_ = part_state{kind, std::move(validator), total, {}};
    done_bytes_ = 0;
    int error = 0;
    // Truncating to 0 first drops the old body and both old slots; growing the file again then
    // leaves zeros, which decode as no state. write_state needs state_ set by now, as it encodes
    // it.
    if (!fd_)
        error = EBADF;
    else if (::ftruncate(fd_.get(), 0) != 0 || ::ftruncate(fd_.get(), static_cast<off_t>(total + trailer_size)) != 0)
        error = errno;
    else if ((error = write_state()) == 0)
        error = calls_.sync_data(fd_.get());
    if (error != 0)
        throw std::system_error(error, std::generic_category(), path_);
}

void part_file::resume() {
    if (!recorded_)
        throw std::logic_error("no recorded state in " + path_);
    state_ = *recorded_;
    done_bytes_ = bytes_in(state_.done);
}

// Stores bytes only; until mark_done is called for them, no checkpoint records them.
int part_file::write_at(uint64_t offset, const char* data, size_t size) {
    if (!fd_)
        return EBADF;
    // Compares with the room left instead of adding, so a huge offset or size can't wrap around.
    // With a total of 100 and offset 90, size 10 passes and 11 is refused, which keeps body bytes
    // out of the trailer.
    if (offset > state_.total || size > state_.total - offset)
        return EINVAL;
    return write_all(fd_.get(), offset, data, size);
}

void part_file::mark_done(byte_range written) {
    written.end = std::min(written.end, state_.total);
    if (written.empty())
        return;
    std::vector<byte_range>& done = state_.done;
    // Finds the first range that overlaps or touches the new one. With 0-10 and 20-30 done,
    // marking 10-20 swallows both and leaves 0-30; done_bytes_ goes 20, 10, 0, then 30, so no byte
    // counts twice.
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
    // The body must reach the disk before the slot that vouches for it; in the other order a crash
    // could leave a record of bytes that were never stored.
    if (const int error = calls_.sync_data(fd_.get()))
        return error;
    if (const int error = write_state())
        return error;
    return calls_.sync_data(fd_.get());
}

int part_file::write_state() {
    // Overwrites the older slot. Sequence and slot advance only after a full write, so a failed
    // attempt is repeated on the same slot and the newest good one stays untouched.
    const size_t slot = 1 - newest_slot_;
    const std::string bytes = encoded_slot(state_, sequence_ + 1);
    if (const int error = write_all(fd_.get(), state_.total + slot * slot_size, bytes.data(), bytes.size()))
        return error;
    ++sequence_;
    newest_slot_ = slot;
    return 0;
}

int part_file::commit() {
    if (!fd_)
        return EBADF;
    // Refuses an incomplete body, as the file would otherwise take the target's name with gaps in
    // it.
    if (done_bytes_ != state_.total)
        return EINVAL;
    if (::ftruncate(fd_.get(), static_cast<off_t>(state_.total)) != 0)
        return errno;
    // No sync of the whole body here: on a fast link it would cost more than
    // the transfer, and a rename over the old name is flushed in order by the
    // usual file systems.
    int error = 0;
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        // Put the state back, so that the complete part is not fetched again.
        if (::ftruncate(fd_.get(), static_cast<off_t>(state_.total + trailer_size)) == 0 && write_state() == 0)
            calls_.sync_data(fd_.get());
        return error;
    }
    // Closing gives up the lock and makes later write_at, checkpoint and commit calls return
    // EBADF. Syncing the folder then makes the new name itself durable; its failure is ignored
    // because the file is already in place.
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

}  // namespace klipsa
