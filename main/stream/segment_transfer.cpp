// The transfer loop of a stream: its segments as the pieces of one multi handle, written in order.
#include "stream/segment_transfer.h"

#include "download/ranged_connection.h"
#include "files/durable_file.h"
#include "stream/aes_decrypt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace klipsa {
namespace {

// Each wait of the loop is this short, so a stop request is obeyed at once.
constexpr int longest_poll_ms = 100;
// A segment larger than this is no segment of a video stream.
constexpr size_t longest_segment = 256u << 20;
// The first bytes kept of a track, which tell its container.
constexpr size_t first_bytes_kept = 16;
// A shorter segment says little of its connection's rate.
constexpr uint64_t paced_segment_bytes = 64u << 10;
// An idle connection takes over the second half of a segment under way once no other is left to start, where
// that half is at least this long: less is over before a new request's first byte would come.
constexpr uint64_t least_shared_half = 128u << 10;

connection_wishes wishes_for(const download_options& options) {
    connection_wishes wishes;
    wishes.connections = options.connections;
    wishes.find_connections = false;
    wishes.rate_limited = options.max_rate > 0;
    wishes.smallest_piece = paced_segment_bytes;
    wishes.own_requests = true;
    return wishes;
}

int64_t milliseconds_of(std::chrono::steady_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

segment_transfer::segment_transfer(std::vector<track_output>& outputs, const download_options& options,
                                   const fetch_setup& setup, stream_counters counters, std::string record_path,
                                   stream_record record, piped_remux* remux)
    : outputs_(outputs),
      options_(options),
      setup_(setup),
      counters_(counters),
      record_path_(std::move(record_path)),
      record_(std::move(record)),
      remux_(remux),
      limit_(options.max_rate, clock::now()),
      policy_(wishes_for(options)) {
    ensure_curl_initialised();
    multi_.reset(curl_multi_init());
    if (!multi_)
        throw std::runtime_error("cannot create an HTTP client handle");
    uint64_t total = 0;
    for (size_t t = 0; t < outputs_.size(); ++t) {
        const track_output& out = outputs_[t];
        first_job_.push_back(jobs_.size());
        jobs_.reserve(jobs_.size() + out.track->pieces.size() + static_cast<size_t>(std::max(1, options.connections)));
        for (uint64_t i = out.next; i < out.track->pieces.size(); ++i) {
            job j;
            j.track = t;
            j.index = i;
            jobs_.push_back(std::move(j));
        }
        for (uint64_t i = 0; i < out.track->pieces.size(); ++i) {
            const double duration = out.track->pieces[i].duration;
            duration_total_ += duration;
            if (i < out.next)
                duration_done_ += duration;
        }
        total += out.track->pieces.size();
        bytes_done_ += out.bytes;
        counters_.segments_done.fetch_add(out.next, std::memory_order_relaxed);
    }
    arrived_ = bytes_done_;
    counters_.segments_total.store(total, std::memory_order_release);
    counters_.bytes.resumed.store(bytes_done_, std::memory_order_release);
    publish(false);
}

bool segment_transfer::may_receive(size_t size) {
    if (!limit_.allows(clock::now()))
        return false;
    limit_.take(size);
    return true;
}

void segment_transfer::received(size_t size) { arrived_ += size; }

uint64_t segment_transfer::in_memory() const {
    uint64_t bytes = held_bytes_;
    for (const job& j : jobs_) {
        bytes += j.part.size();
        if (j.request)
            bytes += j.request->body().size();
    }
    return bytes;
}

bool segment_transfer::launchable(const job& j, clock::time_point now) const {
    if (j.done || j.request || j.retry_at > now)
        return false;
    // The next segment to write always goes; the others only while what waits in memory is within bounds.
    return outputs_[j.track].next == j.index || in_memory() < held_segment_bytes;
}

void segment_transfer::launch_due(clock::time_point now) {
    for (size_t at = 0; at < jobs_.size() && running_ < static_cast<size_t>(std::max(1, options_.connections)); ++at) {
        job& j = jobs_[at];
        if (!launchable(j, now))
            continue;
        const stream_piece& piece = outputs_[j.track].track->pieces[j.index];
        std::optional<byte_span> range = piece.range;
        if (j.length)
            range = byte_span{(piece.range ? piece.range->offset : 0) + j.offset, *j.length};
        j.request = std::make_unique<segment_request>(piece.uri, range, longest_segment, setup_, this);
        if (limit_.limited())
            curl_easy_setopt(j.request->handle(), CURLOPT_BUFFERSIZE, rate_limit::receive_buffer(options_.max_rate));
        if (policy_.renews_next_request()) {
            curl_easy_setopt(j.request->handle(), CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(j.request->handle(), CURLOPT_FORBID_REUSE, 1L);
        }
        curl_multi_add_handle(multi_.get(), j.request->handle());
        ++running_;
    }
}

failure_value segment_transfer::failure_for(const job& j, const attempt_report& report) const {
    failure_value why;
    if (report.write_error)
        why = {failure_kind::write_failed, report.write_error, 0, outputs_[j.track].path};
    else if (auto refused = j.request ? j.request->refused_redirect() : std::nullopt)
        why = std::move(*refused);
    else if (report.status >= 400)
        why = {failure_kind::http_status, 0, report.status};
    else if (report.status >= 300 || report.other_file)
        why = {failure_kind::unexpected_status, 0, report.status};
    else if (report.code == CURLE_OK || report.code == CURLE_PARTIAL_FILE)
        why = {failure_kind::cut_short, 0, 0, {}, j.request ? j.request->body().size() : 0, 0};
    else
        why = {report.code == CURLE_COULDNT_CONNECT        ? failure_kind::connect
               : report.code == CURLE_COULDNT_RESOLVE_HOST ? failure_kind::host
                                                           : failure_kind::network,
               0, report.code, j.request ? j.request->error_text() : std::string()};
    return why;
}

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
                (outputs_[j.track].next != j.index && in_memory() >= held_segment_bytes))
                continue;
            const auto expected = j.request->expected_length();
            const uint64_t got = j.request->body().size();
            if (expected && *expected > got && *expected - got > longest) {
                longest = *expected - got;
                donor = id;
            }
        }
        if (donor == SIZE_MAX || longest < 2 * least_shared_half)
            return;
        job& first = jobs_[donor];
        const uint64_t cut = first.request->body().size() + longest / 2;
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

void segment_transfer::settle(size_t id, CURLcode code, clock::time_point now) {
    job& j = jobs_[id];
    attempt_report report = j.request->finish(code);
    const size_t brought = j.request->body().size();
    // A second half answered whole: the server gives no ranges, so sharing would fetch segments twice.
    if (j.other != SIZE_MAX && j.offset > 0 && report.status == 200)
        ranges_refused_ = true;
    curl_multi_remove_handle(multi_.get(), j.request->handle());
    --running_;
    const stream_piece& piece = outputs_[j.track].track->pieces[j.index];
    if (j.request->too_large()) {
        failure_ = {failure_kind::described, 0, 0, "a segment is larger than a segment can be"};
        j.request.reset();
        return;
    }
    if (report.piece_complete) {
        learn_pace(*j.request, brought);
        std::string body = std::move(j.request->body());
        j.request.reset();
        j.done = true;
        if (j.other != SIZE_MAX) {
            // Both parts of a shared segment are joined under the first part's job, which the writer looks for.
            job& other = jobs_[j.other];
            if (!other.done) {
                j.part = std::move(body);
                return;
            }
            // Appended in place: the first part's body was taken in one allocation of the segment's whole length.
            const bool first = j.offset < other.offset;
            if (first) {
                body.append(other.part);
            } else {
                other.part.append(body);
                body = std::move(other.part);
            }
            other.part = std::string();
            id = first ? id : j.other;
        }
        if (piece.key >= 0) {
            auto clear = aes128_cbc_decrypt(body, outputs_[j.track].keys[static_cast<size_t>(piece.key)], piece.iv);
            if (!clear) {
                failure_ = {failure_kind::described, 0, 0,
                            "segment " + std::to_string(j.index + 1) + " cannot be decrypted with its key"};
                return;
            }
            body = std::move(*clear);
        }
        held_bytes_ += body.size();
        held_.emplace(id, std::move(body));
        return;
    }
    const attempt_verdict verdict = judge(report);
    if (verdict != attempt_verdict::retry) {
        failure_ = failure_for(j, report);
        j.request.reset();
        return;
    }
    // A segment is asked for again from its start, so a cut costs an attempt as a failure does; one that brought
    // bytes is asked for again at once.
    j.failures = brought > 0 ? 0 : j.failures + 1;
    ++j.spent;
    arrived_ -= std::min<uint64_t>(arrived_, brought);
    if (j.spent > options_.retries) {
        failure_ = failure_for(j, report);
        j.request.reset();
        return;
    }
    std::optional<std::chrono::seconds> retry_after;
    if (transient_status(report.status))
        retry_after = j.request->head().retry_after(std::time(nullptr));
    j.retry_at =
        brought > 0 && !retry_after ? now : now + retry_wait(j.failures, options_.first_retry_wait, retry_after);
    j.request.reset();
}

// What a whole segment tells of its connection, its opening counted where it made one.
void segment_transfer::learn_pace(const segment_request& request, size_t bytes) {
    const request_timing timing = timing_of(request.handle());
    request_pace pace;
    pace.bytes = bytes;
    pace.to_first_byte = timing.to_first_byte;
    pace.body = timing.body;
    pace.whole = timing.whole;
    pace.new_connection = timing.new_connection;
    policy_.learn_pace(pace);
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

void segment_transfer::publish(bool final) {
    uint64_t length = arrived_;
    if (final)
        length = bytes_done_;
    else if (duration_done_ > 0 && duration_total_ > duration_done_)
        length = std::max<uint64_t>(
            arrived_, static_cast<uint64_t>(static_cast<double>(bytes_done_) / duration_done_ * duration_total_));
    counters_.bytes.length.store(std::max<uint64_t>(length, 1), std::memory_order_release);
    counters_.bytes.arrived.store(final ? bytes_done_ : arrived_, std::memory_order_release);
    int most = 0;
    clock::time_point earliest = clock::time_point::max();
    const clock::time_point now = clock::now();
    for (const job& j : jobs_) {
        if (j.done)
            continue;
        most = std::max(most, j.spent);
        if (!j.request && j.retry_at > now)
            earliest = std::min(earliest, j.retry_at);
    }
    counters_.bytes.attempt.store(most + 1, std::memory_order_release);
    counters_.bytes.retry_at.store(
        running_ == 0 && earliest != clock::time_point::max() ? milliseconds_of(earliest) : 0,
        std::memory_order_release);
}

download_outcome segment_transfer::run() {
    clock::time_point next_checkpoint = clock::now() + options_.checkpoint_interval;
    const auto end_with = [&](worker_state end, failure_value why) -> download_outcome {
        for (job& j : jobs_)
            if (j.request) {
                curl_multi_remove_handle(multi_.get(), j.request->handle());
                j.request.reset();
            }
        running_ = 0;
        // What is written stays claimed, so a later run goes on after it; a record that cannot be written leaves
        // the older one, which is still true.
        const int error = checkpoint();
        if (end == worker_state::finished && error != 0)
            return {worker_state::failed, failure_value{failure_kind::write_failed, error, 0, record_path_}};
        publish(end == worker_state::finished);
        return {end, std::move(why)};
    };
    for (;;) {
        if (counters_.bytes.stop.load(std::memory_order_acquire))
            return end_with(worker_state::stopped, failure_value{failure_kind::stopped});
        clock::time_point now = clock::now();
        launch_due(now);
        for (job& j : jobs_)
            if (j.request && j.request->paused() && limit_.allows(now))
                j.request->resume();
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        now = clock::now();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const job& j) {
                return j.request && j.request->handle() == message->easy_handle;
            });
            if (found != jobs_.end())
                settle(static_cast<size_t>(found - jobs_.begin()), message->data.result, now);
            if (failure_)
                break;
        }
        if (!failure_)
            write_ready();
        if (failure_)
            return end_with(worker_state::failed, failure_);
        // A connection that has just finished a segment asks for the next one now, not after the next wait.
        launch_due(now);
        share_out(now);
        if (remux_)
            remux_->feed(outputs_[0].fd.get(), outputs_[0].bytes);
        publish(false);
        if (std::all_of(outputs_.begin(), outputs_.end(),
                        [](const track_output& out) { return out.next >= out.track->pieces.size(); }))
            return end_with(worker_state::finished, {});
        if (now >= next_checkpoint) {
            checkpoint();
            next_checkpoint = now + options_.checkpoint_interval;
        }
        long long timeout = longest_poll_ms;
        for (const job& j : jobs_)
            if (!j.done && !j.request && j.retry_at > now) {
                const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(j.retry_at - now).count();
                timeout = std::clamp<long long>(due, 0, timeout);
            }
        if (std::any_of(jobs_.begin(), jobs_.end(), [](const job& j) { return j.request && j.request->paused(); }))
            timeout = std::clamp<long long>(limit_.wait(now).count(), 1, timeout);
        // The remux's socket wakes the wait too once it takes more.
        curl_waitfd remux_wait{remux_ ? remux_->waits_on(outputs_[0].bytes) : -1, CURL_WAIT_POLLOUT, 0};
        curl_multi_poll(multi_.get(), remux_wait.fd >= 0 ? &remux_wait : nullptr, remux_wait.fd >= 0 ? 1 : 0,
                        static_cast<int>(timeout), nullptr);
    }
}

}  // namespace klipsa
