// How the transfer loop shares a file out over its connections: the first
// request, the pieces after its answer, the ramp's verdicts and an idle
// connection taking over.
#include "download/segmented_download.h"

#include "rules/request_length.h"

#include <algorithm>

namespace klipsa {

segmented_download::holder* segmented_download::holder_of(piece_table::id id) {
    const auto found =
        std::find_if(holders_.begin(), holders_.end(), [&](const holder& h) { return h.piece == id || h.then == id; });
    return found == holders_.end() ? nullptr : &*found;
}

void segmented_download::drop_connection(piece_table::id id) {
    const auto found = std::find_if(holders_.begin(), holders_.end(), [&](const holder& h) { return h.piece == id; });
    if (found == holders_.end())
        return;
    ranged_connection& connection = *found->connection;
    // What cannot be written now comes again with the next request.
    connection.flush();
    pieces_.release(id, connection.written());
    if (found->then)
        pieces_.release(*found->then, pieces_[*found->then].next);
    curl_multi_remove_handle(multi_.get(), connection.handle());
    holders_.erase(found);
}

void segmented_download::drop_all() {
    take_passes();
    while (!holders_.empty())
        drop_connection(holders_.back().piece);
}

void segmented_download::track_holders() {
    take_passes();
    for (const holder& h : holders_)
        pieces_.track(h.piece, h.connection->next(), h.connection->written(), h.connection->end());
}

void segmented_download::start_fresh(clock::time_point when, int failures_in_a_row, int spent) {
    drop_all();
    pieces_.clear();
    read_whole_next_.clear();
    new_connection_next_.clear();
    identity_known_ = false;
    confirming_resume_ = false;
    need_spread_ = false;
    policy_.start_fresh(ranges_refused_);
    const piece_table::id first =
        pieces_.add({0, policy_.probes_first() ? options_.parallel_from : ranged_connection::no_end});
    pieces_[first].retry_at = when;
    pieces_[first].failures = failures_in_a_row;
    pieces_[first].spent = spent;
}

void segmented_download::launch_due(clock::time_point now) {
    for (piece_table::id id = 0; id < pieces_.size(); ++id) {
        if (holders_.size() >= policy_.allowed())
            return;
        const piece& p = pieces_[id];
        if (p.done || p.held || p.retry_at > now)
            continue;
        const bool fresh = !identity_known_;
        const uint64_t asked = fresh ? p.end : p.next + next_request_length(id);
        holder h;
        h.piece = id;
        h.high_water_at_start = high_water_;
        h.received_at_start = received_;
        h.connection =
            std::make_unique<ranged_connection>(url_, p.next, asked, fresh ? nullptr : &identity_, limits_, agent_,
                                                static_cast<connection_owner&>(*this), fresh && policy_.open_first());
        // A fresh download's open first request runs alone until more are found to bring more; any other is
        // sized for all the connections asked for, so that sixteen hold little.
        const bool alone = fresh && policy_.open_first();
        const size_t buffer = connection_buffer(alone ? 1 : std::max(most_connections(), holders_.size() + 1));
        h.connection->use_buffers(buffer, options_.max_rate > 0
                                              ? static_cast<size_t>(rate_limit::receive_buffer(options_.max_rate))
                                              : buffer);
        if (read_whole_next_.erase(id) > 0)
            h.connection->read_through_whole();
        if (!options_.referer.empty())
            curl_easy_setopt(h.connection->handle(), CURLOPT_REFERER, options_.referer.c_str());
        if (!fresh && policy_.renews_connections()) {
            curl_easy_setopt(h.connection->handle(), CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h.connection->handle(), CURLOPT_FORBID_REUSE, 1L);
        } else if (new_connection_next_.erase(id) > 0) {
            // A kept connection is about as old as the one that was cut, and the next that a path or a box which
            // ends long connections ends; its window is still the one it had while it shared the path.
            curl_easy_setopt(h.connection->handle(), CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_multi_add_handle(multi_.get(), h.connection->handle());
        pieces_.hold(id, asked);
        holders_.push_back(std::move(h));
        // A fresh download has one request until its first answer tells the file.
        if (fresh)
            return;
    }
}

uint64_t segmented_download::next_request_length(piece_table::id id) const {
    request_outlook outlook;
    outlook.left = pieces_[id].end - pieces_[id].next;
    outlook.unasked = pieces_.unasked();
    outlook.connections = resumable() && policy_.sharing() ? policy_.allowed() : 1;
    outlook.rate = pieces_[id].rate;
    outlook.round_trip = policy_.round_trip();
    outlook.smallest = options_.smallest_piece;
    outlook.longest = policy_.longest_request();
    return request_length(outlook);
}

// What a finished request tells of the link: how fast its connection goes, and the round trip before a first byte.
void segmented_download::learn_pace(piece_table::id id, const ranged_connection& connection) {
    const request_timing timing = connection.timing();
    request_pace pace;
    pace.bytes = connection.next() - connection.begin();
    pace.to_first_byte = timing.to_first_byte;
    pace.body = timing.body;
    pace.whole = timing.whole;
    pace.new_connection = timing.new_connection;
    pace.first = connection.probing();
    if (const double rate = policy_.learn_pace(pace); rate > 0)
        pieces_[id].rate = rate;
}

size_t segmented_download::most_connections() const { return static_cast<size_t>(std::max(1, options_.connections)); }

// Shares out what the first answer did not cover over the other connections. After a first request for all
// bytes its connection goes on alone, while it is found out whether more would bring more.
void segmented_download::spread(clock::time_point now) {
    need_spread_ = false;
    track_holders();
    if (policy_.open_first()) {
        // An answer shorter than the file is followed by the next request of the same piece.
        pieces_.spread(identity_.total, 1, options_.smallest_piece, options_.parallel_from);
        const holder* first = holder_of(0);
        const auto round_trip = first ? first->connection->timing().to_first_byte : std::chrono::microseconds{0};
        const bool worth_trying =
            first && resumable() && identity_.total - first->connection->next() >= options_.parallel_from;
        policy_.go_on_alone(now, received_, round_trip, worth_trying);
        return;
    }
    const size_t connections = resumable() ? most_connections() : 1;
    // Only a fresh download's first answer leaves the rest of the file unasked; a resumed part's gaps are all to come.
    const bool resumed = counters_.resumed.load(std::memory_order_relaxed) > 0;
    pieces_.spread(resumed ? pieces_[0].end : identity_.total, connections, options_.smallest_piece,
                   options_.parallel_from);
    if (holder* first = holder_of(0))
        first->connection->shorten(pieces_[0].end);
}

// The ramp's verdicts change the pieces; a request whose piece now ends earlier stops there.
void segmented_download::follow_ramp(clock::time_point now) {
    if (!policy_.following())
        return;
    track_holders();
    const holder* first = holder_of(policy_.first_piece());
    const uint64_t first_answer_end = first ? first->connection->answer_end() : 0;
    for (const request_cut& cut : policy_.follow_ramp(now, received_, pieces_, first_answer_end))
        apply(cut);
}

void segmented_download::apply(const request_cut& cut) {
    holder* h = holder_of(cut.piece);
    if (h)
        h->connection->shorten(cut.end);
    // A pass the connection cannot make, or that an earlier end stopped, leaves its piece to the next request.
    if (h && h->then && !h->connection->passing() && !h->connection->passed()) {
        pieces_.release(*h->then, pieces_[*h->then].next);
        h->then.reset();
    }
    if (!cut.then)
        return;
    if (h && h->piece == cut.piece && !h->then &&
        h->connection->pass_over(pieces_[*cut.then].next, pieces_[*cut.then].end))
        h->then = cut.then;
    else
        pieces_.release(*cut.then, pieces_[*cut.then].next);
}

// A connection that has passed over a trial's bytes now fetches the piece after them; its own is complete.
void segmented_download::take_passes() {
    for (holder& h : holders_) {
        if (!h.then || !h.connection->passed())
            continue;
        const uint64_t end = pieces_[h.piece].end;
        pieces_.track(h.piece, end, end, end);
        pieces_.finish(h.piece);
        h.piece = *h.then;
        h.then.reset();
    }
}

// A connection that has finished its piece takes over what another has not asked for yet. A request under
// way is cut only when it has long to go: the bytes in flight are lost with it, and its connection. With
// nothing left to ask for, the connection it loses has no more work anyway, while the others would wait idle
// for that request's end: a slow connection's tail is shared when it needs a few round trips more.
void segmented_download::hand_over(piece_table::id idle, clock::time_point now) {
    if (!resumable())
        return;
    track_holders();
    if (const auto cut = policy_.hand_over(idle, pieces_, now))
        apply(*cut);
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
