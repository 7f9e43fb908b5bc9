// How the transfer loop shares a file out over its connections: the first
// request, the pieces after its answer, and an idle connection taking over.
#include "segmented_download.h"

#include <algorithm>

namespace klipsa {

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

}  // namespace klipsa
