// The tail of a stream: idle connections take over the second halves of segments under way, joined once both
// parts are here.
#include "stream/segment_transfer.h"

#include "files/durable_file.h"

#include <algorithm>
#include <cerrno>

namespace klipsa {
namespace {

// An idle connection takes over the second half of a segment under way once no other is left to start, where
// that half is at least this long: less is over before a new request's first byte would come.
constexpr uint64_t least_shared_half = 128u << 10;

}  // namespace

// Where a connection is idle and no segment is left to start, it takes over the second half of the segment under
// way that has the most still to come: the connections end nearer together.
void segment_transfer::share_out(clock::time_point now) {
    const size_t most = static_cast<size_t>(std::max(1, options_.connections));
    while (running_ < most && !ranges_refused_) {
        if (std::any_of(jobs_.begin(), jobs_.end(), [&](const job& j) { return launchable(j, now); }))
            return;
        size_t donor = SIZE_MAX;
        uint64_t longest = 0;
        for (size_t id = 0; id < jobs_.size(); ++id) {
            const job& j = jobs_[id];
            // A part that could not start at once for the memory bound would only wait.
            if (!j.request || j.other != SIZE_MAX || j.request->paused() ||
                (outputs_[j.track].next != j.index && waiting() >= held_segment_bytes))
                continue;
            const auto expected = j.request->expected_length();
            const uint64_t got = j.request->taken();
            if (expected && *expected > got && *expected - got > longest) {
                longest = *expected - got;
                donor = id;
            }
        }
        if (donor == SIZE_MAX || longest < 2 * least_shared_half)
            return;
        job& first = jobs_[donor];
        const uint64_t cut = first.request->taken() + longest / 2;
        const uint64_t whole = *first.request->expected_length();
        if (!first.request->cut_at(cut))
            return;
        job rest;
        rest.track = first.track;
        rest.index = first.index;
        rest.offset = first.offset + cut;
        rest.length = whole - cut;
        rest.other = donor;
        first.length = cut;
        first.other = jobs_.size();
        jobs_.push_back(std::move(rest));
        launch_due(now);
    }
}

// Both parts of a shared segment are joined under the first part's job, which the writer looks for: false while
// the other part is still to come, the part then kept in its job. `placed` and `length` tell the part that came
// last and then the whole segment: where either part is at its place, the other goes beside it.
bool segment_transfer::join_halves(size_t& id, std::string& body, bool& placed, uint64_t& length) {
    job& j = jobs_[id];
    job& other = jobs_[j.other];
    if (!other.done) {
        j.part = std::move(body);
        j.got = length;
        j.placed = placed;
        return false;
    }
    length += other.got;
    other.got = 0;
    const bool first = j.offset < other.offset;
    id = first ? id : j.other;
    if (!placed && !other.placed) {
        // Appended in place: the first part's body was taken in one allocation of the segment's whole length.
        if (first) {
            body.append(other.part);
        } else {
            other.part.append(body);
            body = std::move(other.part);
        }
        other.part = std::string();
        return true;
    }
    // A part at its place: the segment's place was known, and is.
    const auto at = place_of(j.track, j.index);
    const track_output& out = outputs_[j.track];
    int error = at ? 0 : EINVAL;
    if (!error && !placed)
        error = write_all(out.fd.get(), *at + j.offset, body.data(), body.size());
    if (!error && !other.placed)
        error = write_all(out.fd.get(), *at + other.offset, other.part.data(), other.part.size());
    if (error)
        failure_ = {failure_kind::write_failed, error, 0, out.path};
    body = std::string();
    other.part = std::string();
    placed = true;
    return !error;
}

}  // namespace klipsa
