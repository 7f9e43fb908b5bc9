// The transfer loop of a download: one multi handle on the worker thread,
// its connections started, polled and ended until the file is complete.
#include "download/segmented_download.h"

#include <algorithm>
#include <stdexcept>

namespace klipsa {
namespace {

// Each wait of the loop is this short, so a stop request is obeyed at once.
constexpr int longest_poll_ms = 100;
// Between checkpoints the state is recorded this often without a sync, so a killed process loses little.
constexpr auto record_interval = std::chrono::milliseconds(250);

int64_t milliseconds_of(std::chrono::steady_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

void segmented_download::multi_deleter::operator()(CURLM* multi) const { curl_multi_cleanup(multi); }

segmented_download::segmented_download(std::string url, part_file& part, const download_options& options,
                                       const time_limits& limits, std::string agent, download_counters counters)
    : url_(std::move(url)),
      part_(part),
      options_(options),
      limits_(limits),
      agent_(std::move(agent)),
      counters_(counters),
      limit_(options.max_rate, clock::now()),
      policy_(connection_wishes{options.connections, options.find_connections, options.max_rate > 0,
                                options.smallest_piece, options.parallel_from}) {
    ensure_curl_initialised();
    multi_.reset(curl_multi_init());
    if (!multi_)
        throw std::runtime_error("cannot create an HTTP client handle");
}

segmented_download::~segmented_download() { drop_all(); }

bool segmented_download::resumable() const {
    return identity_known_ && identity_.byte_ranges && !identity_.if_range.empty();
}

void segmented_download::publish_wait(clock::time_point now) {
    if (!holders_.empty())
        return counters_.retry_at.store(0, std::memory_order_release);
    clock::time_point earliest = clock::time_point::max();
    for (const piece& p : pieces_.pieces())
        if (!p.done && p.retry_at > now)
            earliest = std::min(earliest, p.retry_at);
    counters_.retry_at.store(earliest == clock::time_point::max() ? 0 : milliseconds_of(earliest),
                             std::memory_order_release);
}

download_outcome segmented_download::end_with(worker_state end, failure_value failed) {
    record_written();
    drop_all();
    counters_.retry_at.store(0, std::memory_order_release);
    if (end == worker_state::finished) {
        if (const int error = part_.commit())
            return {worker_state::failed, failure_value{failure_kind::rename_failed, error, 0, part_.target()}};
        return {end, {}};
    }
    // A recorded part the server never got to confirm stays as it was found.
    if (confirming_resume_)
        return {end, std::move(failed)};
    // Kept only when a later run can continue it; nothing else is worth a file. A failed checkpoint (a full
    // disk) leaves the older state, which is still true.
    if (resumable() && part_.done_bytes() > 0) {
        part_.checkpoint();
        return {end, std::move(failed)};
    }
    part_.discard();
    return {end, std::move(failed)};
}

download_outcome segmented_download::run() {
    counters_.attempt.store(1, std::memory_order_release);
    const auto& recorded = part_.recorded();
    if (recorded && recorded->kind != validator_kind::none && recorded->total > 0) {
        identity_known_ = true;
        identity_.total = recorded->total;
        identity_.if_range = recorded->validator;
        identity_.byte_ranges = true;
        confirming_resume_ = true;
        std::vector<byte_range> missing = missing_ranges(recorded->total, recorded->done);
        if (missing.empty())
            missing.push_back({recorded->total - 1, recorded->total});  // asks the server to confirm it
        for (const byte_range& range : missing)
            pieces_.add(range);
    } else {
        start_fresh(clock::now());
    }
    next_checkpoint_ = clock::now() + options_.checkpoint_interval;
    next_record_ = clock::now() + record_interval;

    for (;;) {
        if (counters_.stop.load(std::memory_order_acquire))
            return end_with(worker_state::stopped, failure_value{failure_kind::stopped});
        clock::time_point now = clock::now();
        launch_due(now);
        resume_paused(now);
        publish_wait(now);
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        take_passes();
        now = clock::now();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = std::find_if(holders_.begin(), holders_.end(), [&](const holder& h) {
                return h.connection->handle() == message->easy_handle;
            });
            if (found != holders_.end())
                settle(found->piece, message->data.result, now);
            if (failure_.what != failure_kind::none || start_over_)
                break;
        }
        if (failure_.what != failure_kind::none)
            return end_with(worker_state::failed, failure_);
        if (start_over_) {
            start_over_ = false;
            start_fresh(now);
            continue;
        }
        if (need_spread_ && !pieces_.empty())
            spread(now);
        follow_ramp(now);
        if (pieces_.all_done())
            return end_with(worker_state::finished, {});
        // Until the server confirms a recorded part, the state in memory is not the file's: it would land in the body.
        const bool recording = resumable() && !confirming_resume_;
        if (now >= next_checkpoint_ && recording) {
            record_written();
            part_.checkpoint();
            next_checkpoint_ = now + options_.checkpoint_interval;
            next_record_ = now + record_interval;
        } else if (now >= next_record_ && recording) {
            record_written();
            part_.record();
            next_record_ = now + record_interval;
        }
        curl_multi_poll(multi_.get(), nullptr, 0, poll_timeout(now), nullptr);
    }
}

// Until the next piece is due, or the rate limit lets a paused connection go on.
int segmented_download::poll_timeout(clock::time_point now) {
    long long timeout = longest_poll_ms;
    for (const piece& p : pieces_.pieces())
        if (!p.held && !p.done) {
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(p.retry_at - now).count();
            timeout = std::clamp<long long>(due, 0, timeout);
        }
    if (std::any_of(holders_.begin(), holders_.end(), [](const holder& h) { return h.connection->paused(); }))
        timeout = std::clamp<long long>(limit_.wait(now).count(), 1, timeout);
    return static_cast<int>(timeout);
}

// Paused connections go on while the limit allows, the one after the last resumed first, so each gets its share.
void segmented_download::resume_paused(clock::time_point now) {
    if (holders_.empty())
        return;
    const size_t count = holders_.size();
    resume_from_ %= count;
    for (size_t i = 0, at = resume_from_; i < count && limit_.allows(now); ++i, at = (at + 1) % count) {
        if (holders_[at].connection->paused()) {
            holders_[at].connection->resume();
            resume_from_ = at + 1;
        }
    }
}

}  // namespace klipsa
