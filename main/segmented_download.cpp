// The transfer loop of a download: one multi handle on the worker thread,
// its connections started, polled and ended until the file is complete.
#include "segmented_download.h"

#include "system_error_text.h"
#include "translation.h"

#include <algorithm>
#include <stdexcept>

namespace klipsa {
namespace {

// Each wait of the loop is this short, so a stop request is obeyed at once.
constexpr int longest_poll_ms = 100;
// Between checkpoints the state is recorded this often without a sync, so a killed process loses little.
constexpr auto record_interval = std::chrono::milliseconds(250);

// Counts from the steady clock's epoch, not from a calendar date, so the figure can only be
// compared with other readings of that clock.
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
      counters_(counters) {
    ensure_curl_initialised();
    multi_.reset(curl_multi_init());
    if (!multi_)
        throw std::runtime_error("cannot create an HTTP client handle");
}

// Members are destroyed after this body, so the connections are dropped while multi_ still exists.
segmented_download::~segmented_download() {
    for (auto& s : slots_)
        drop_connection(*s);
}

// A later run needs byte ranges to ask for the rest, and a validator to learn whether the file on
// the server is still the same one.
bool segmented_download::resumable() const {
    return identity_known_ && identity_.byte_ranges && !identity_.if_range.empty();
}

// Publishes a retry time only while the whole download is waiting. One live connection makes it 0,
// and otherwise the earliest future retry of an open slot counts, so slots due in 2 s and 5 s
// publish the first.
void segmented_download::publish_wait(clock::time_point now) {
    clock::time_point earliest = clock::time_point::max();
    for (const auto& s : slots_) {
        if (s->connection)
            return counters_.retry_at.store(0, std::memory_order_release);
        if (!s->done && s->retry_at > now)
            earliest = std::min(earliest, s->retry_at);
    }
    counters_.retry_at.store(earliest == clock::time_point::max() ? 0 : milliseconds_of(earliest),
                             std::memory_order_release);
}

// Every ending of run passes through here, and the order of the tests decides what becomes of the
// part: committed, left as found, checkpointed for a later run, or discarded.
download_outcome segmented_download::end_with(download_end end, std::string reason) {
    record_written();
    for (auto& s : slots_)
        drop_connection(*s);
    counters_.retry_at.store(0, std::memory_order_release);
    if (end == download_end::finished) {
        // A failed commit turns the finished download into a failed one and returns at once, so
        // the part is not discarded below.
        if (const int error = part_.commit())
            return {download_end::failed, fill(_("Cannot rename the download to %(file)s: %(reason)s"),
                                               {{"file", part_.target()}, {"reason", error_text(error)}})};
        return {end, {}};
    }
    // A recorded part the server never got to confirm stays as it was found.
    if (confirming_resume_)
        return {end, std::move(reason)};
    // Kept only when a later run can continue it; nothing else is worth a file. A failed checkpoint (a full
    // disk) leaves the older state, which is still true.
    if (resumable() && part_.done_bytes() > 0) {
        part_.checkpoint();
        return {end, std::move(reason)};
    }
    part_.discard();
    return {end, std::move(reason)};
}

// Blocks until the download ends. After setting up the slots from the recorded state or afresh,
// each turn starts due requests, lets libcurl transfer, settles what finished, shares out work,
// saves progress and then sleeps until something can happen.
download_outcome segmented_download::run() {
    counters_.attempt.store(1, std::memory_order_release);
    const auto& recorded = part_.recorded();
    // Without a validator or a known total the recorded bytes cannot be matched to the server's
    // file, so the download starts fresh.
    if (recorded && recorded->kind != validator_kind::none && recorded->total > 0) {
        identity_known_ = true;
        identity_.total = recorded->total;
        identity_.if_range = recorded->validator;
        identity_.byte_ranges = true;
        confirming_resume_ = true;
        std::vector<byte_range> missing = missing_ranges(recorded->total, recorded->done);
        // Even a complete part needs one slot to make a request: a total of 1000 asks for [999,
        // 1000). The test for a total above 0 keeps the subtraction from wrapping.
        if (missing.empty())
            missing.push_back({recorded->total - 1, recorded->total});  // asks the server to confirm it
        for (const byte_range& range : missing) {
            auto piece = std::make_unique<slot>();
            piece->next = piece->recorded = range.begin;
            piece->end = range.end;
            slots_.push_back(std::move(piece));
        }
    } else {
        start_fresh(clock::now());
    }
    next_checkpoint_ = clock::now() + options_.checkpoint_interval;
    next_record_ = clock::now() + record_interval;

    for (;;) {
        if (counters_.stop.load(std::memory_order_acquire))
            return end_with(download_end::stopped, _("Download stopped"));
        clock::time_point now = clock::now();
        launch_due(now);
        // Follows launch_due, so a slot that has just got its connection no longer counts as
        // waiting.
        publish_wait(now);
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        // Read again because the transfers took time, and the retries and save times below are
        // reckoned from it.
        now = clock::now();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
                return s->connection && s->connection->handle() == message->easy_handle;
            });
            // A message whose handle belongs to no slot is passed over.
            if (found != slots_.end())
                settle(**found, message->data.result, now);
            // Once the download fails or must start over, the other finished requests no longer
            // matter and are not settled.
            if (!failure_.empty() || start_over_)
                break;
        }
        // Tested before start_over_, so a failure wins if both are set.
        if (!failure_.empty())
            return end_with(download_end::failed, failure_);
        if (start_over_) {
            // Cleared first, or the next turn would start over again. The continue skips the
            // finish test and the saving, which would otherwise judge slots that have only just
            // been set up.
            start_over_ = false;
            start_fresh(now);
            continue;
        }
        if (need_spread_ && !slots_.empty())
            spread(*slots_.front());
        // This also holds for an empty list, so at least one slot must exist by now.
        if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->done; }))
            return end_with(download_end::finished, {});
        // A checkpoint takes the place of a plain record and pushes back both deadlines. They
        // count from now, so a late turn is not followed by several saves in a row.
        if (now >= next_checkpoint_ && resumable()) {
            record_written();
            part_.checkpoint();
            next_checkpoint_ = now + options_.checkpoint_interval;
            next_record_ = now + record_interval;
        } else if (now >= next_record_ && resumable()) {
            record_written();
            part_.record();
            next_record_ = now + record_interval;
        }
        int timeout = longest_poll_ms;
        for (const auto& s : slots_)
            if (!s->connection && !s->done) {
                // An overdue retry gives a negative figure, which the clamp turns into 0 so that
                // the poll returns at once. The current timeout is the upper bound, so it only
                // shrinks: retries due in 250 and 40 ms leave 100 and then 40.
                const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(s->retry_at - now).count();
                timeout = static_cast<int>(std::clamp<long long>(due, 0, timeout));
            }
        // Socket activity ends the wait early; the timeout only bounds how late a stop request or
        // a due retry is noticed.
        curl_multi_poll(multi_.get(), nullptr, 0, timeout, nullptr);
    }
}

}  // namespace klipsa
