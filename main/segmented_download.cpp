#include "segmented_download.h"

#include "system_error_text.h"
#include "translation.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace klipsa {
namespace {

// Each wait of the loop is this short, so a stop request is obeyed at once.
constexpr int longest_poll_ms = 100;
// A file that changes on the server again and again is not chased for ever.
constexpr int most_start_overs = 3;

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

segmented_download::~segmented_download() {
    for (auto& s : slots_)
        drop_connection(*s);
}

bool segmented_download::resumable() const {
    return identity_known_ && identity_.byte_ranges && !identity_.if_range.empty();
}

void segmented_download::drop_connection(slot& s) {
    if (!s.connection)
        return;
    // What cannot be written now comes again with the next request.
    s.connection->flush();
    s.next = std::max(s.next, s.connection->written());
    s.end = s.connection->end();
    curl_multi_remove_handle(multi_.get(), s.connection->handle());
    s.connection.reset();
}

void segmented_download::start_fresh(clock::time_point when, int failures_in_a_row) {
    for (auto& s : slots_)
        drop_connection(*s);
    slots_.clear();
    identity_known_ = false;
    confirming_resume_ = false;
    need_spread_ = false;
    auto first = std::make_unique<slot>();
    // With parallel connections the first request asks for the first piece only:
    // no byte is fetched twice when the rest is shared out.
    const bool probe = options_.connections > 1 && !ranges_refused_;
    first->end = probe ? options_.parallel_from : ranged_connection::no_end;
    first->retry_at = when;
    first->failures = failures_in_a_row;
    slots_.push_back(std::move(first));
}

bool segmented_download::take_answer(const ranged_connection& connection, const response_head& head,
                                     attempt_report& report) {
    if (!connection.ranged()) {
        identity_ = file_identity{};
        const auto range = head.range();
        identity_.total = head.status == 206 && range ? range->total : *head.content_length();
        identity_.byte_ranges = head.status == 206 || head.accepts_byte_ranges();
        validator_kind kind = validator_kind::none;
        if (const auto tag = head.strong_etag()) {
            kind = validator_kind::etag;
            identity_.if_range = *tag;
        } else if (const auto date = head.last_modified()) {
            kind = validator_kind::last_modified;
            identity_.if_range = *date;
        }
        if (!identity_.byte_ranges)
            ranges_refused_ = true;
        if (head.status == 206 && kind == validator_kind::none) {
            // The rest could not be asked for as the same file: one request for the whole.
            ranges_refused_ = true;
            report.other_file = true;
            return false;
        }
        try {
            part_.start_over(identity_.total, kind, identity_.if_range);
        } catch (const std::system_error& error) {
            report.write_error = error.code().value() ? error.code().value() : EIO;
            return false;
        }
        identity_known_ = true;
        arrived_ = 0;
        counters_.arrived.store(0, std::memory_order_release);
        counters_.length.store(identity_.total, std::memory_order_release);
        need_spread_ = true;
        return true;
    }
    if (confirming_resume_) {
        // The server has confirmed the recorded file: its bytes count from now on.
        part_.resume();
        confirming_resume_ = false;
        uint64_t missing = 0;
        for (const auto& s : slots_)
            missing += s->end - s->next;
        arrived_ = identity_.total - std::min(missing, identity_.total);
        high_water_ = std::max(high_water_, arrived_);
        counters_.arrived.store(arrived_, std::memory_order_release);
        counters_.length.store(identity_.total, std::memory_order_release);
        need_spread_ = true;
    }
    return true;
}

void segmented_download::received(size_t size) {
    arrived_ += size;
    high_water_ = std::max(high_water_, arrived_);
    counters_.arrived.store(arrived_, std::memory_order_release);
}

int segmented_download::write_at(uint64_t offset, const char* data, size_t size) {
    return part_.write_at(offset, data, size);
}

void segmented_download::launch_due(clock::time_point now) {
    int active = 0;
    for (const auto& s : slots_)
        active += s->connection != nullptr;
    for (auto& s : slots_) {
        if (active >= std::max(1, options_.connections))
            return;
        if (s->done || s->connection || s->retry_at > now)
            continue;
        const bool fresh = !identity_known_;
        s->high_water_at_start = high_water_;
        s->connection = std::make_unique<ranged_connection>(url_, s->next, s->end, fresh ? nullptr : &identity_,
                                                            limits_, agent_, static_cast<connection_owner&>(*this));
        curl_multi_add_handle(multi_.get(), s->connection->handle());
        ++active;
        // A fresh download has one request until its first answer tells the file.
        if (fresh)
            return;
    }
}

// Shares out what the first answer did not cover over the other connections.
void segmented_download::spread(slot& first) {
    need_spread_ = false;
    // Several pieces already (a resumed file with gaps) share the work as they stand.
    if (slots_.size() != 1 || slots_.front().get() != &first)
        return;
    if (first.connection)
        first.end = first.connection->end();
    // The first answer may already be complete: then all the rest is new pieces.
    const uint64_t first_next = first.connection ? first.connection->next() : first.next;
    std::vector<byte_range> open;
    if (!first.done && first_next < first.end)
        open.push_back({first_next, first.end});
    if (first.end < identity_.total)
        open.push_back({first.end, identity_.total});
    uint64_t remaining = 0;
    for (const auto& range : open)
        remaining += range.size();
    const bool parallel = resumable() && options_.connections > 1 && remaining >= options_.parallel_from;
    const size_t parts = parallel ? static_cast<size_t>(options_.connections) : 1;
    const std::vector<byte_range> pieces = plan_pieces(open, parts, options_.smallest_piece);
    size_t new_from = 0;
    if (!first.done && !pieces.empty() && pieces.front().begin == first_next) {
        if (first.connection)
            first.connection->shorten(pieces.front().end);
        first.end = pieces.front().end;
        new_from = 1;
    }
    for (size_t i = new_from; i < pieces.size(); ++i) {
        auto piece = std::make_unique<slot>();
        piece->next = piece->recorded = pieces[i].begin;
        piece->end = pieces[i].end;
        slots_.push_back(std::move(piece));
    }
}

// A connection that has finished its piece takes over half of the largest one still open.
void segmented_download::hand_over(slot& idle) {
    if (!resumable() || options_.connections < 2)
        return;
    std::vector<byte_range> open;
    std::vector<slot*> owners;
    for (auto& s : slots_) {
        if (s->done || s.get() == &idle)
            continue;
        open.push_back(s->connection ? byte_range{s->connection->next(), s->connection->end()}
                                     : byte_range{s->next, s->end});
        owners.push_back(s.get());
    }
    const auto takeover = take_half_of_largest(open, options_.smallest_piece);
    if (!takeover)
        return;
    slot& donor = *owners[takeover->donor];
    if (donor.connection)
        donor.connection->shorten(takeover->donor_end);
    donor.end = takeover->donor_end;
    auto piece = std::make_unique<slot>();
    piece->next = piece->recorded = takeover->taken.begin;
    piece->end = takeover->taken.end;
    slots_.push_back(std::move(piece));
}

std::string segmented_download::reason_for(const slot& s, const attempt_report& report) const {
    if (report.write_error)
        return fill(_("Cannot write %(file)s: %(reason)s"), {{"file", part_.path()}, {"reason", error_text(report.write_error)}});
    if (report.missing_length)
        return _("The answer has no valid Content-Length");
    if (report.other_file)
        return _("The file keeps changing on the server");
    if (report.status >= 400)
        return fill(_("HTTP error %(status)s"), {{"status", std::to_string(report.status)}});
    if (report.status >= 300 || (report.status > 0 && report.status != 200 && report.status != 206))
        return fill(_("Unexpected HTTP status %(status)s"), {{"status", std::to_string(report.status)}});
    const bool cut = report.code == CURLE_OK || report.code == CURLE_PARTIAL_FILE;
    if (cut && s.connection && s.connection->head_taken())
        return fill(_("Body cut short: %(got)s of %(total)s bytes"),
                    {{"got", std::to_string(arrived_)}, {"total", std::to_string(identity_.total)}});
    return s.connection ? s.connection->error_text() : std::string(curl_easy_strerror(report.code));
}

void segmented_download::retry_later(slot& s, const attempt_report& report, bool progress, clock::time_point now) {
    if (progress) {
        s.failures = 1;
    } else {
        ++s.failures;
        ++spent_;
        counters_.attempt.store(spent_ + 1, std::memory_order_release);
    }
    if (spent_ > options_.retries) {
        failure_ = reason_for(s, report);
        return;
    }
    std::optional<std::chrono::seconds> retry_after;
    if (s.connection && transient_status(report.status))
        retry_after = s.connection->head().retry_after(std::time(nullptr));
    const auto wait = retry_wait(s.failures, options_.first_retry_wait, retry_after);
    drop_connection(s);
    if (!resumable()) {
        // Without a validator the bytes so far cannot be trusted to fit the next answer.
        start_fresh(now + wait, s.failures);
        return;
    }
    s.retry_at = now + wait;
}

void segmented_download::settle(slot& s, CURLcode code, clock::time_point now) {
    const attempt_report report = s.connection->finish(code);
    const bool progress = s.connection->next() > s.connection->begin() &&
                          (resumable() ? true : high_water_ > s.high_water_at_start);
    switch (judge(report)) {
    case attempt_verdict::complete:
        drop_connection(s);
        s.done = true;
        hand_over(s);
        return;
    case attempt_verdict::retry:
        retry_later(s, report, progress, now);
        return;
    case attempt_verdict::start_over:
        if (++start_overs_ > most_start_overs) {
            failure_ = reason_for(s, report);
            return;
        }
        start_over_ = true;
        return;
    case attempt_verdict::fail:
        failure_ = reason_for(s, report);
        return;
    }
}

// Records every byte written so far as done in the part file's state.
void segmented_download::record_written() {
    if (!identity_known_ || confirming_resume_)
        return;
    for (auto& s : slots_) {
        if (s->connection)
            s->connection->flush();
        const uint64_t next = s->connection ? s->connection->written() : s->next;
        if (next > s->recorded)
            part_.mark_done({s->recorded, next});
        s->recorded = std::max(s->recorded, next);
    }
}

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

download_outcome segmented_download::end_with(download_end end, std::string reason) {
    record_written();
    for (auto& s : slots_)
        drop_connection(*s);
    counters_.retry_at.store(0, std::memory_order_release);
    if (end == download_end::finished) {
        if (const int error = part_.commit())
            return {download_end::failed, fill(_("Cannot rename the download to %(file)s: %(reason)s"),
                                               {{"file", part_.target()}, {"reason", error_text(error)}})};
        return {end, {}};
    }
    // A recorded part the server never got to confirm stays as it was found.
    if (confirming_resume_)
        return {end, std::move(reason)};
    // Kept only when a later run can continue it; nothing else is worth a file.
    if (resumable() && part_.done_bytes() > 0 && part_.checkpoint() == 0)
        return {end, std::move(reason)};
    part_.discard();
    return {end, std::move(reason)};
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

    for (;;) {
        if (counters_.stop.load(std::memory_order_acquire))
            return end_with(download_end::stopped, _("Download stopped"));
        clock::time_point now = clock::now();
        launch_due(now);
        publish_wait(now);
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        now = clock::now();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
                return s->connection && s->connection->handle() == message->easy_handle;
            });
            if (found != slots_.end())
                settle(**found, message->data.result, now);
            if (!failure_.empty() || start_over_)
                break;
        }
        if (!failure_.empty())
            return end_with(download_end::failed, failure_);
        if (start_over_) {
            start_over_ = false;
            start_fresh(now);
            continue;
        }
        if (need_spread_ && !slots_.empty())
            spread(*slots_.front());
        if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->done; }))
            return end_with(download_end::finished, {});
        if (now >= next_checkpoint_ && resumable()) {
            record_written();
            part_.checkpoint();
            next_checkpoint_ = now + options_.checkpoint_interval;
        }
        int timeout = longest_poll_ms;
        for (const auto& s : slots_)
            if (!s->connection && !s->done) {
                const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(s->retry_at - now).count();
                timeout = static_cast<int>(std::clamp<long long>(due, 0, timeout));
            }
        curl_multi_poll(multi_.get(), nullptr, 0, timeout, nullptr);
    }
}

}  // namespace klipsa
