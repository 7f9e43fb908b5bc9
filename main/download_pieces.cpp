// How the transfer loop shares a file out over its connections: the first
// request, the pieces after its answer, and an idle connection taking over.
#include "segmented_download.h"

#include <algorithm>

namespace klipsa {

segmented_download::holder* segmented_download::holder_of(piece_table::id id) {
    const auto found = std::find_if(holders_.begin(), holders_.end(), [&](const holder& h) { return h.piece == id; });
    return found == holders_.end() ? nullptr : &*found;
}

void segmented_download::drop_connection(piece_table::id id) {
    const auto found = std::find_if(holders_.begin(), holders_.end(), [&](const holder& h) { return h.piece == id; });
    if (found == holders_.end())
        return;
    ranged_connection& connection = *found->connection;
    // What cannot be written now comes again with the next request.
    connection.flush();
    pieces_.release(id, connection.written(), connection.end());
    curl_multi_remove_handle(multi_.get(), connection.handle());
    holders_.erase(found);
}

void segmented_download::drop_all() {
    while (!holders_.empty())
        drop_connection(holders_.back().piece);
}

void segmented_download::track_holders() {
    for (const holder& h : holders_)
        pieces_.track(h.piece, h.connection->next(), h.connection->written(), h.connection->end());
}

void segmented_download::start_fresh(clock::time_point when, int failures_in_a_row, int spent) {
    drop_all();
    pieces_.clear();
    identity_known_ = false;
    confirming_resume_ = false;
    need_spread_ = false;
    // With parallel connections the first request asks for the first piece only:
    // no byte is fetched twice when the rest is shared out.
    const bool probe = options_.connections > 1 && !ranges_refused_;
    const piece_table::id first = pieces_.add({0, probe ? options_.parallel_from : ranged_connection::no_end});
    pieces_[first].retry_at = when;
    pieces_[first].failures = failures_in_a_row;
    pieces_[first].spent = spent;
}

void segmented_download::launch_due(clock::time_point now) {
    for (piece_table::id id = 0; id < pieces_.size(); ++id) {
        if (holders_.size() >= static_cast<size_t>(std::max(1, options_.connections)))
            return;
        const piece& p = pieces_[id];
        if (p.done || p.held || p.retry_at > now)
            continue;
        const bool fresh = !identity_known_;
        holder h;
        h.piece = id;
        h.high_water_at_start = high_water_;
        h.received_at_start = received_;
        h.connection = std::make_unique<ranged_connection>(url_, p.next, p.end, fresh ? nullptr : &identity_, limits_,
                                                           agent_, static_cast<connection_owner&>(*this));
        curl_easy_setopt(h.connection->handle(), CURLOPT_BUFFERSIZE, rate_limit::receive_buffer(options_.max_rate));
        curl_multi_add_handle(multi_.get(), h.connection->handle());
        pieces_.hold(id);
        holders_.push_back(std::move(h));
        // A fresh download has one request until its first answer tells the file.
        if (fresh)
            return;
    }
}

// Shares out what the first answer did not cover over the other connections.
void segmented_download::spread() {
    need_spread_ = false;
    track_holders();
    const size_t connections = resumable() ? static_cast<size_t>(std::max(1, options_.connections)) : 1;
    // Only a fresh download's first answer leaves the rest of the file unasked; a resumed part's gaps are all to come.
    const bool resumed = counters_.resumed.load(std::memory_order_relaxed) > 0;
    pieces_.spread(resumed ? pieces_[0].end : identity_.total, connections, options_.smallest_piece,
                   options_.parallel_from);
    if (holder* first = holder_of(0))
        first->connection->shorten(pieces_[0].end);
}

// A connection that has finished its piece takes over half of the largest one still open.
void segmented_download::hand_over(piece_table::id idle) {
    if (!resumable() || options_.connections < 2)
        return;
    track_holders();
    const auto handed = pieces_.hand_over(idle, options_.smallest_piece);
    if (!handed)
        return;
    if (holder* donor = holder_of(handed->donor))
        donor->connection->shorten(pieces_[handed->donor].end);
}

// Records every byte written so far as done in the part file's state.
void segmented_download::record_written() {
    if (!identity_known_ || confirming_resume_)
        return;
    for (const holder& h : holders_)
        h.connection->flush();
    track_holders();
    for (const byte_range& range : pieces_.take_unrecorded())
        part_.mark_done(range);
}

}  // namespace klipsa
