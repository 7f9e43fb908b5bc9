// What the transfer loop makes of each answer and each ending: the file it
// tells, the bytes it brings, and whether to go on, retry, start over or fail.
#include "download/segmented_download.h"

#include <algorithm>
#include <ctime>
#include <system_error>

namespace klipsa {
namespace {

// A file that changes on the server again and again is not chased for ever.
constexpr int most_start_overs = 3;

// What the first answer of a fresh download tells of the file; `kind` is that of its validator.
file_identity identity_of(const ranged_connection& connection, const response_head& head, validator_kind& kind) {
    file_identity identity;
    const auto range = head.range();
    identity.total = head.status == 206 && range ? range->total : connection.end();
    // A 200 to a request for the first bytes refuses ranges, whatever it says.
    identity.byte_ranges =
        head.status == 206 || (head.status == 200 && !connection.probing() && head.accepts_byte_ranges());
    kind = validator_kind::none;
    if (const auto tag = head.strong_etag()) {
        kind = validator_kind::etag;
        identity.if_range = *tag;
    } else if (const auto date = head.last_modified(); date && !head.header("ETag")) {
        // Beside a weak entity tag the date is no strong validator either.
        kind = validator_kind::last_modified;
        identity.if_range = *date;
    }
    return identity;
}

}  // namespace

bool segmented_download::take_first_answer(const ranged_connection& connection, const response_head& head,
                                           attempt_report& report) {
    validator_kind kind = validator_kind::none;
    identity_ = identity_of(connection, head, kind);
    // Ranges that failed once in this run are not tried again.
    identity_.byte_ranges = identity_.byte_ranges && !ranges_refused_;
    if (!identity_.byte_ranges)
        ranges_refused_ = true;
    if (head.status == 206 && kind == validator_kind::none) {
        // The rest could not be asked for as the same file: one request for the whole, unless this answer
        // already brings all of it.
        ranges_refused_ = true;
        const auto range = head.range();
        if (!range || range->first != 0 || range->last + 1 != range->total) {
            report.other_file = true;
            return false;
        }
        identity_.byte_ranges = false;
    }
    try {
        part_.start_over(identity_.total, kind, identity_.if_range);
    } catch (const std::system_error& error) {
        // A length past what a file can hold is the server's to answer for, not the disk's.
        if (error.code().value() == EFBIG)
            report.length_too_large = true;
        else
            report.write_error = error.code().value() ? error.code().value() : EIO;
        return false;
    }
    identity_known_ = true;
    // The first answer tells where its piece ends: at the end of the file, or of the first bytes asked for.
    for (const holder& h : holders_)
        if (h.connection.get() == &connection)
            pieces_.set_end(h.piece, connection.end());
    arrived_ = 0;
    counters_.resumed.store(0, std::memory_order_release);
    counters_.arrived.store(0, std::memory_order_release);
    counters_.length.store(identity_.total, std::memory_order_release);
    need_spread_ = true;
    return true;
}

bool segmented_download::take_answer(const ranged_connection& connection, const response_head& head,
                                     attempt_report& report) {
    if (!connection.ranged())
        return take_first_answer(connection, head, report);
    if (confirming_resume_) {
        // The server has confirmed the recorded file: its bytes count from now on.
        part_.resume();
        confirming_resume_ = false;
        const uint64_t missing = pieces_.missing();
        arrived_ = identity_.total - std::min(missing, identity_.total);
        high_water_ = std::max(high_water_, arrived_);
        counters_.resumed.store(arrived_, std::memory_order_release);
        counters_.arrived.store(arrived_, std::memory_order_release);
        counters_.length.store(identity_.total, std::memory_order_release);
        need_spread_ = true;
    }
    return true;
}

bool segmented_download::may_receive(size_t size) {
    // Asked for every few KiB of body: without a limit, not even the clock is read.
    if (!limit_.limited())
        return true;
    if (!limit_.allows(clock::now()))
        return false;
    limit_.take(size);
    return true;
}

void segmented_download::received(size_t size) {
    received_ += size;
    arrived_ += size;
    high_water_ = std::max(high_water_, arrived_);
    counters_.arrived.store(arrived_, std::memory_order_release);
}

int segmented_download::write_at(uint64_t offset, const char* data, size_t size) {
    return part_.write_at(offset, data, size);
}

failure_value segmented_download::failure_for(const ranged_connection* connection, const attempt_report& report) const {
    if (report.write_error)
        return {failure_kind::write_failed, report.write_error, 0, part_.path()};
    if (report.missing_length)
        return {failure_kind::missing_length};
    if (report.length_too_large)
        return {failure_kind::length_too_large, 0, 0, {}, 0, identity_.total};
    if (report.invalid_head)
        return {failure_kind::invalid_head};
    if (refused_header_line(report.code) && connection && !connection->head_taken())
        return {failure_kind::header_too_long};
    if (report.other_file || report.ranges_unusable)
        return {failure_kind::changed_file};
    if (report.status >= 400)
        return {failure_kind::http_status, 0, report.status};
    if (report.status >= 300 || (report.status > 0 && report.status != 200 && report.status != 206))
        return {failure_kind::unexpected_status, 0, report.status};
    const bool cut = report.code == CURLE_OK || report.code == CURLE_PARTIAL_FILE;
    if (cut && connection && connection->head_taken())
        return {failure_kind::cut_short, 0, 0, {}, arrived_, identity_.total};
    const failure_kind what = report.code == CURLE_COULDNT_CONNECT        ? failure_kind::connect
                              : report.code == CURLE_COULDNT_RESOLVE_HOST ? failure_kind::host
                                                                          : failure_kind::network;
    return {what, 0, report.code, connection ? connection->error_text() : std::string(curl_easy_strerror(report.code))};
}

void segmented_download::publish_attempt() {
    int most = 0;
    for (const piece& p : pieces_.pieces())
        if (!p.done)
            most = std::max(most, p.spent);
    counters_.attempt.store(most + 1, std::memory_order_release);
}

void segmented_download::retry_later(piece_table::id id, const attempt_report& report, bool progress,
                                     clock::time_point now) {
    const holder* h = holder_of(id);
    piece& p = pieces_[id];
    if (progress) {
        // A cut that brought bytes is no sign of a server in trouble: asked again at once, on a new connection.
        p.failures = 0;
        p.spent = 0;
        new_connection_next_.insert(id);
    } else {
        ++p.failures;
        // While other connections bring bytes the server is there: only a round in which they bring too little
        // costs a retry.
        const uint64_t own = h ? h->connection->next() - h->connection->begin() : 0;
        const uint64_t all = h ? received_ - h->received_at_start : 0;
        if (!h || !spares_a_retry(all > own ? all - own : 0))
            ++p.spent;
    }
    publish_attempt();
    if (p.spent > options_.retries) {
        failure_ = failure_for(h ? h->connection.get() : nullptr, report);
        return;
    }
    std::optional<std::chrono::seconds> retry_after;
    if (h && transient_status(report.status))
        retry_after = h->connection->head().retry_after(std::time(nullptr));
    const int failures = p.failures;
    const int spent = p.spent;
    const auto wait = progress && !retry_after ? std::chrono::milliseconds(0)
                                               : retry_wait(failures, options_.first_retry_wait, retry_after);
    drop_connection(id);
    if (!resumable()) {
        // Without a validator the bytes so far cannot be trusted to fit the next answer.
        start_fresh(now + wait, failures, spent);
        return;
    }
    pieces_[id].retry_at = now + wait;
}

// What an attempt added: its own bytes where they are kept, else how far it took the file past every attempt before.
uint64_t segmented_download::brought_by(const holder& h) const {
    if (resumable())
        return h.connection->next() - h.connection->begin();
    return high_water_ > h.high_water_at_start ? high_water_ - h.high_water_at_start : 0;
}

void segmented_download::settle(piece_table::id id, CURLcode code, clock::time_point now) {
    holder& h = *holder_of(id);
    const attempt_report report = h.connection->finish(code);
    const bool progress = spares_a_retry(brought_by(h));
    attempt_verdict verdict = judge(report);
    if (report.ask_again)
        read_whole_next_.insert(id);
    if (verdict == attempt_verdict::go_on && !resumable())
        verdict = attempt_verdict::retry;
    if (verdict == attempt_verdict::complete || verdict == attempt_verdict::go_on)
        learn_pace(id, *h.connection);
    switch (verdict) {
    case attempt_verdict::complete:
        drop_connection(id);
        // The request was one of several for its piece: the next goes out at once, on the same connection
        // where the server keeps it open.
        if (pieces_[id].next < pieces_[id].end) {
            pieces_[id].failures = pieces_[id].spent = 0;
            pieces_[id].retry_at = now;
            publish_attempt();
            return;
        }
        pieces_.finish(id);
        hand_over(id, now);
        publish_attempt();
        return;
    case attempt_verdict::go_on:
        drop_connection(id);
        pieces_[id].failures = pieces_[id].spent = 0;
        pieces_[id].retry_at = now;
        publish_attempt();
        return;
    case attempt_verdict::retry:
        retry_later(id, report, progress, now);
        return;
    case attempt_verdict::start_over:
        if (report.ranges_unusable)
            ranges_refused_ = true;
        if (++start_overs_ > most_start_overs) {
            failure_ = failure_for(h.connection.get(), report);
            return;
        }
        start_over_ = true;
        return;
    case attempt_verdict::fail:
        failure_ = failure_for(h.connection.get(), report);
        return;
    }
}

}  // namespace klipsa
