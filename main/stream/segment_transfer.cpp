// The transfer loop of a stream: its segments as the pieces of one multi handle, started while the memory bound
// allows, their endings settled (segment_retries), idle connections given halves (segment_halves), and what is
// next in each track written (segment_writing).
#include "stream/segment_transfer.h"

#include <algorithm>
#include <stdexcept>

namespace klipsa {
namespace {

// Each wait of the loop is this short, so a stop request is obeyed at once.
constexpr int longest_poll_ms = 100;
// A shorter segment says little of its connection's rate.
constexpr uint64_t paced_segment_bytes = 64u << 10;

connection_wishes wishes_for(const download_options& options) {
    connection_wishes wishes;
    wishes.connections = options.connections;
    wishes.find_connections = false;
    wishes.rate_limited = options.max_rate > 0;
    wishes.smallest_piece = paced_segment_bytes;
    wishes.own_requests = true;
    return wishes;
}

// Counted on the steady clock, so the value can only be compared with times of that same clock,
// not with the time of day.
int64_t milliseconds_of(std::chrono::steady_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

// Jobs are made track by track, from the first segment not yet written. Two tracks of 10 and 8
// segments, the first resumed at 4, give 14 jobs, with first_job_ holding 0 and 6. The second
// halves that share_out() adds go behind these, so the positions stay valid.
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
        // All segments count here, the written ones too: publish() estimates the whole size from
        // the share of the duration that is done.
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
    // Stored with release order after the counts above, so a thread that reads the total with
    // acquire order sees the resumed segments as well.
    counters_.segments_total.store(total, std::memory_order_release);
    counters_.bytes.resumed.store(bytes_done_, std::memory_order_release);
    publish(false);
}

// Refused bytes are not charged, as they come again after the pause; once the limit allows, the
// whole delivery is charged, whatever its size.
bool segment_transfer::may_receive(size_t size) {
    if (!limit_.allows(clock::now()))
        return false;
    limit_.take(size);
    return true;
}

void segment_transfer::received(size_t size) { arrived_ += size; }

void segment_transfer::head_taken() {
    if (!failure_)
        place_waiting();
}

// Adds up the segments held for writing, the halves that wait in their jobs for the other one, and
// what the running requests have taken so far.
uint64_t segment_transfer::waiting() const {
    uint64_t bytes = held_bytes_;
    for (const job& j : jobs_) {
        bytes += j.got;
        if (j.request)
            bytes += j.request->taken();
    }
    return bytes;
}

// Holding back the next segment could block a track for good: those after it are written only once
// it is, so the memory they fill would not be freed.
bool segment_transfer::launchable(const job& j, clock::time_point now) const {
    if (j.done || j.request || j.retry_at > now)
        return false;
    // The next segment to write always goes; the others only while what waits in memory is within bounds.
    return outputs_[j.track].next == j.index || waiting() < held_segment_bytes;
}

// Goes through the jobs in order, so earlier tracks and segments start first. The memory bound is
// worked out anew for each job.
void segment_transfer::launch_due(clock::time_point now) {
    for (size_t at = 0; at < jobs_.size() && running_ < static_cast<size_t>(std::max(1, options_.connections)); ++at) {
        job& j = jobs_[at];
        if (!launchable(j, now))
            continue;
        const stream_piece& piece = outputs_[j.track].track->pieces[j.index];
        std::optional<byte_span> range = piece.range;
        // A shared segment's job asks for its own part only, also when it is tried again. In a
        // segment that lies at 5000 in its file, a half with offset 3000 and length 2000 asks for
        // 2000 bytes from 8000 on.
        if (j.length)
            range = byte_span{(piece.range ? piece.range->offset : 0) + j.offset, *j.length};
        j.request = std::make_unique<segment_request>(piece.uri, range, longest_segment, setup_, this);
        if (limit_.limited())
            curl_easy_setopt(j.request->handle(), CURLOPT_BUFFERSIZE, rate_limit::receive_buffer(options_.max_rate));
        // The two options together open a new connection for this request and close it afterwards,
        // so no other request gets to reuse it.
        if (policy_.renews_next_request()) {
            curl_easy_setopt(j.request->handle(), CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(j.request->handle(), CURLOPT_FORBID_REUSE, 1L);
        }
        curl_multi_add_handle(multi_.get(), j.request->handle());
        ++running_;
    }
}

// Until the end the length is an estimate from the written part: 3,000,000 bytes for 30 of 120
// seconds give 12,000,000. It is not let fall below what has arrived, and the final call replaces
// it with the bytes written.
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
    // The unfinished job with the most spent attempts decides: two spent are shown as attempt 3. A
    // retry time is told only while no request runs, else 0.
    counters_.bytes.attempt.store(most + 1, std::memory_order_release);
    counters_.bytes.retry_at.store(
        running_ == 0 && earliest != clock::time_point::max() ? milliseconds_of(earliest) : 0,
        std::memory_order_release);
}

// Each round starts what may start, lets libcurl move data, settles the requests that ended,
// writes what is next in each track, then gives idle connections new work and waits. All of it
// happens on the calling thread, the request callbacks included, which run inside libcurl's calls.
// Other threads take part through the atomic counters: the stop flag is read at the top of each
// round.
download_outcome segment_transfer::run() {
    clock::time_point next_checkpoint = clock::now() + options_.checkpoint_interval;
    const auto end_with = [&](worker_state end, failure_value why) -> download_outcome {
        for (job& j : jobs_)
            if (j.request) {
                // The handle must leave the multi handle before the request that owns it is
                // destroyed.
                curl_multi_remove_handle(multi_.get(), j.request->handle());
                j.request.reset();
            }
        running_ = 0;
        // What is written stays claimed, so a later run goes on after it; a record that cannot be written leaves
        // the older one, which is still true.
        const int error = checkpoint();
        // Only a finished download turns into a failure here; a stop or an earlier failure keeps
        // its own reason.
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
        // The limit is asked again for each request, since resuming one may bring bytes at once
        // that use it up.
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
            // The result is passed by value: settle() removes the handle from the multi handle,
            // after which `message` may no longer be read.
            if (found != jobs_.end())
                settle(static_cast<size_t>(found - jobs_.begin()), message->data.result, now);
            if (failure_)
                break;
        }
        // Writing and placing can fail too, so failure_ is looked at again before each next step.
        if (!failure_)
            write_ready();
        if (!failure_)
            place_waiting();
        if (failure_)
            return end_with(worker_state::failed, failure_);
        // A connection that has just finished a segment asks for the next one now, not after the next wait.
        launch_due(now);
        // Comes after launch_due(), so a segment is split only for a connection that found nothing
        // else to start.
        share_out(now);
        if (remux_)
            remux_->feed(outputs_[0].fd.get(), outputs_[0].bytes);
        publish(false);
        // The end is counted in segments written, not fetched: a track is done once its `next` has
        // passed its last segment.
        if (std::all_of(outputs_.begin(), outputs_.end(),
                        [](const track_output& out) { return out.next >= out.track->pieces.size(); }))
            return end_with(worker_state::finished, {});
        // A record that cannot be written does not end the download here; it is tried again at the
        // next interval and once more in end_with().
        if (now >= next_checkpoint) {
            checkpoint();
            next_checkpoint = now + options_.checkpoint_interval;
        }
        long long timeout = longest_poll_ms;
        // The wait is shortened to the nearest retry: one due in 40 ms makes it 40, one due in 5
        // seconds leaves it at 100.
        for (const job& j : jobs_)
            if (!j.done && !j.request && j.retry_at > now) {
                const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(j.retry_at - now).count();
                timeout = std::clamp<long long>(due, 0, timeout);
            }
        if (std::any_of(jobs_.begin(), jobs_.end(), [](const job& j) { return j.request && j.request->paused(); }))
            timeout = std::clamp<long long>(limit_.wait(now).count(), 1, timeout);
        // The remux's socket wakes the wait too once it takes more.
        curl_waitfd remux_wait{remux_ ? remux_->waits_on(outputs_[0].bytes) : -1, CURL_WAIT_POLLOUT, 0};
        // Unlike curl_multi_wait(), this call waits out its timeout even with no transfer under
        // way, so the loop does not spin while each remaining job waits for its retry.
        curl_multi_poll(multi_.get(), remux_wait.fd >= 0 ? &remux_wait : nullptr, remux_wait.fd >= 0 ? 1 : 0,
                        static_cast<int>(timeout), nullptr);
    }
}

}  // namespace klipsa
