#pragma once

#include "files/part_state.h"
#include "rules/byte_ranges.h"
#include "system/handles.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace klipsa {

// The calls through which a part reaches the system where a test must step in.
struct part_file_calls {
    // Takes the part's lock without waiting: 0 or the errno (EWOULDBLOCK while another holds it).
    std::function<int(int fd)> lock;
    // Makes the written data durable: 0 or the errno.
    std::function<int(int fd)> sync_data;
    // Tells this boot of the system from every other; empty when it cannot be told.
    std::string boot_id;
};

// flock, fdatasync and the kernel's boot id.
part_file_calls system_calls();

// The body of a download in `<target>.part`, with what resuming it needs.
//
// The file holds the `total` body bytes and after them two state slots of
// `slot_size` bytes each. A slot holds a magic, a format version, a sequence
// number, the validator, the total, the boot id of a state written without a
// sync, and the done ranges, closed by a CRC-32. Every state goes into the slot
// that does not hold the newest synced one. A checkpoint syncs the body, writes
// the state, then syncs again: a write torn by a crash spoils only that slot,
// and the other still tells a state whose bytes are on the disk. A state
// recorded without a sync is trusted only during the boot that wrote it: a
// killed process leaves its bytes in the page cache, a power cut may not.
class part_file {
public:
    static constexpr size_t slot_size = part_slot_size;
    static constexpr size_t longest_validator = longest_part_validator;

    // Opens `<target>.part` for reading and writing (O_NOFOLLOW, O_CLOEXEC) and locks it. A missing part is
    // created (O_EXCL, mode 0664 & ~umask). An existing one is continued only when it is a regular file of this
    // user with one link that others cannot write; anything else there is renamed aside, with a console line, and
    // a fresh part is made. Throws std::runtime_error when another download holds the lock, std::system_error
    // (the errno with the path in what()) when the part cannot be opened.
    explicit part_file(std::string target, part_file_calls calls = system_calls());
    part_file(part_file&&) = default;
    part_file& operator=(part_file&&) = default;

    const std::string& path() const { return path_; }  // target + ".part"
    const std::string& target() const { return target_; }
    // Whether this opening made the file.
    bool created() const { return created_; }
    // The state found in the file when it was opened, if a valid one was there.
    const std::optional<part_state>& recorded() const { return recorded_; }

    // Forgets all bytes and starts a fresh file of `total` bytes with this validator (truncates, writes a state with
    // nothing done). Throws std::system_error on a write error (full disk: ENOSPC), EFBIG for more bytes than a file
    // here can hold.
    void start_over(uint64_t total, validator_kind kind, std::string validator);
    // Continues the recorded state (after the server confirmed the same file); done() is then the recorded ranges.
    // Throws std::logic_error when nothing was recorded.
    void resume();

    // pwrite loop, retrying EINTR and short writes; returns 0 or the errno (ENOSPC, EIO...). Thread-compatible: called
    // from the single worker thread only. Never writes at or past total: such a write is refused whole (EINVAL).
    int write_at(uint64_t offset, const char* data, size_t size);
    // Records bytes as written (they must already have been written with write_at). In memory only.
    void mark_done(byte_range written);
    const std::vector<byte_range>& done() const { return state_.done; }  // merged
    uint64_t done_bytes() const { return done_bytes_; }
    const part_state& state() const { return state_; }

    // Makes the recorded state durable: fdatasync of the data first, then the state slot. Returns 0 or an errno.
    // Keeps at most the done ranges that fit in a slot, those nearest offset 0.
    int checkpoint();
    // Writes the state without waiting for the disk, marked with the boot id; a later opening trusts it only in
    // the same boot, and falls back to the last checkpoint after a restart. Returns 0 or an errno; does nothing
    // when the boot id is unknown.
    int record();
    // All bytes done: removes the state, truncates to total, makes the body durable, closes, and renames the part
    // onto the target (which keeps any earlier copy intact until this moment). Returns 0 or an errno (EINVAL when
    // bytes are missing); on failure the part stays, with its state. A part whose origin was set replaces only a
    // file that the same page made: a name taken otherwise, even in a race, makes it "Title (2).flv" and so on,
    // and target() then names that file.
    int commit();
    // Closes and deletes the part file (a download that must not be resumed).
    void discard();
    // Records on the part where it comes from (the link and the page), so that the finished file tells it too.
    // Returns 0 or the errno (ENOTSUP where the file system keeps no extended attributes); the page rules the
    // commit either way.
    int set_origin(const std::string& link, const std::string& page);

private:
    bool open_once();
    void set_aside();
    void read_states(uint64_t size);
    int write_state(bool synced);

    std::string target_;
    std::string path_;
    part_file_calls calls_;
    unique_fd fd_;
    std::optional<part_state> recorded_;
    part_state state_;
    uint64_t done_bytes_ = 0;
    uint64_t sequence_ = 0;   // the highest in the file
    size_t synced_slot_ = 1;  // holds the newest synced state; every state goes into the other one
    uint64_t unflushed_ = 0;  // bytes written since write-back was last started
    bool created_ = false;
    std::optional<std::string> page_;  // where the part comes from, once set_origin told it
};

}  // namespace klipsa
