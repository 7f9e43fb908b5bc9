// What a stream's transfer has fetched goes into its part files: at its place as it comes where the lengths before
// it are known, else held in memory; the record claims what is there in order once synced.
#include "stream/segment_transfer.h"

#include "files/durable_file.h"
#include "text/translation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace klipsa {
namespace {

// The first bytes kept of a track, which tell its container.
constexpr size_t first_bytes_kept = 16;

failure_value changed_length(uint64_t index) {
    return {
        failure_kind::described, 0, 0,
        fill(_("Segment %(number)s changed its length between two answers"), {{"number", std::to_string(index + 1)}})};
}

}  // namespace

segment_transfer::job& segment_transfer::first_job_of(size_t track, uint64_t index) {
    return jobs_[first_job_[track] + static_cast<size_t>(index - jobs_[first_job_[track]].index)];
}

// Where the segment starts in its part file, once the length of every segment before it is known.
std::optional<uint64_t> segment_transfer::place_of(size_t track, uint64_t index) {
    const track_output& out = outputs_[track];
    uint64_t at = out.bytes;
    for (uint64_t before = out.next; before < index; ++before) {
        const uint64_t length = first_job_of(track, before).segment_bytes;
        if (length == UINT64_MAX)
            return std::nullopt;
        at += length;
    }
    return at;
}

// A request in flight whose place is known writes its body there as it comes, and a segment held in memory goes
// there once its place is known, so that what comes early waits in the file, not in memory. A segment's length is what its first answer told; an answer that tells another would
// move every segment after it.
void segment_transfer::place_waiting() {
    for (job& j : jobs_) {
        if (!j.request || j.request->writes_into())
            continue;
        const auto expected = j.request->expected_length();
        // The clear bytes of an encrypted segment are known once it is decrypted.
        if (!expected || outputs_[j.track].track->pieces[j.index].key >= 0)
            continue;
        job& first = first_job_of(j.track, j.index);
        if (!j.length) {
            if (first.segment_bytes == UINT64_MAX) {
                first.segment_bytes = *expected;
            } else if (first.segment_bytes != *expected) {
                failure_ = changed_length(j.index);
                return;
            }
        }
        const auto at = place_of(j.track, j.index);
        if (!at)
            continue;
        if (const int error = j.request->write_into(outputs_[j.track].fd.get(), *at + j.offset)) {
            failure_ = {failure_kind::write_failed, error, 0, outputs_[j.track].path};
            return;
        }
    }
    // Segments that came before their place was known go there once it is.
    for (auto& [id, held] : held_) {
        if (held.placed)
            continue;
        const job& j = jobs_[id];
        const auto at = place_of(j.track, j.index);
        if (!at)
            continue;
        const track_output& out = outputs_[j.track];
        if (const int error = write_all(out.fd.get(), *at, held.bytes.data(), held.bytes.size())) {
            failure_ = {failure_kind::write_failed, error, 0, out.path};
            return;
        }
        held.bytes = std::string();
        held.placed = true;
    }
}

// A whole segment has come: its bytes wait at their place (written there now, where it is known) or in memory until
// those before it are written. `length` counts the placed bytes.
void segment_transfer::keep(size_t id, std::string bytes, bool placed, uint64_t length) {
    job& j = jobs_[id];
    const track_output& out = outputs_[j.track];
    if (!placed)
        length = bytes.size();
    if (j.segment_bytes == UINT64_MAX) {
        j.segment_bytes = length;
    } else if (j.segment_bytes != length) {
        failure_ = changed_length(j.index);
        return;
    }
    if (!placed) {
        if (const auto at = place_of(j.track, j.index)) {
            if (const int error = write_all(out.fd.get(), *at, bytes.data(), bytes.size())) {
                failure_ = {failure_kind::write_failed, error, 0, out.path};
                return;
            }
            bytes = std::string();
            placed = true;
        }
    }
    held_bytes_ += length;
    held_.emplace(id, held_segment{std::move(bytes), length, placed});
}

// Appends every segment that is next in its track; false with failure_ set when a write fails.
bool segment_transfer::write_ready() {
    for (size_t t = 0; t < outputs_.size(); ++t) {
        track_output& out = outputs_[t];
        for (;;) {
            if (out.next >= out.track->pieces.size())
                break;
            const size_t id = first_job_[t] + static_cast<size_t>(out.next - jobs_[first_job_[t]].index);
            const auto found = held_.find(id);
            if (found == held_.end())
                break;
            const held_segment& held = found->second;
            if (!held.placed) {
                if (const int error = write_all(out.fd.get(), out.bytes, held.bytes.data(), held.bytes.size())) {
                    failure_ = {failure_kind::write_failed, error, 0, out.path};
                    return false;
                }
            }
            if (out.first_bytes.size() < first_bytes_kept) {
                const size_t wanted = std::min<size_t>(first_bytes_kept - out.first_bytes.size(), held.length);
                if (!held.placed) {
                    out.first_bytes += held.bytes.substr(0, wanted);
                } else {
                    char first[first_bytes_kept];
                    const ssize_t got = ::pread(out.fd.get(), first, wanted, static_cast<off_t>(out.bytes));
                    out.first_bytes.append(first, got > 0 ? static_cast<size_t>(got) : 0);
                }
            }
            out.bytes += held.length;
            bytes_done_ += held.length;
            duration_done_ += out.track->pieces[out.next].duration;
            ++out.next;
            held_bytes_ -= held.length;
            held_.erase(found);
            counters_.segments_done.fetch_add(1, std::memory_order_release);
        }
    }
    return true;
}

// The data first, then the record that claims it.
int segment_transfer::checkpoint() {
    for (track_output& out : outputs_)
        while (::fdatasync(out.fd.get()) != 0)
            if (errno != EINTR)
                return errno;
    record_.tracks.clear();
    for (const track_output& out : outputs_)
        record_.tracks.push_back({out.next, out.bytes});
    return write_record(record_path_, record_);
}

}  // namespace klipsa
