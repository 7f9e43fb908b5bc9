// What a stream's transfer has fetched goes into its part files in order, and the record claims it once synced.
#include "stream/segment_transfer.h"

#include "files/durable_file.h"

#include <unistd.h>

#include <cerrno>

namespace klipsa {
namespace {

// The first bytes kept of a track, which tell its container.
constexpr size_t first_bytes_kept = 16;

}  // namespace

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
            const std::string& bytes = found->second;
            if (const int error = write_all(out.fd.get(), out.bytes, bytes.data(), bytes.size())) {
                failure_ = {failure_kind::write_failed, error, 0, out.path};
                return false;
            }
            if (out.first_bytes.size() < first_bytes_kept)
                out.first_bytes += bytes.substr(0, first_bytes_kept - out.first_bytes.size());
            out.bytes += bytes.size();
            bytes_done_ += bytes.size();
            duration_done_ += out.track->pieces[out.next].duration;
            ++out.next;
            held_bytes_ -= bytes.size();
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
