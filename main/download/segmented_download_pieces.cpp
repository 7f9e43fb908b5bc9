// How the transfer loop shares a file out over its connections: the first
// request, the pieces after its answer, and an idle connection taking over.
#include "download/segmented_download.h"

#include "rules/request_length.h"

#include <algorithm>

namespace klipsa {
namespace {

// A request is cut for an idle connection when it needs this long at its rate, and at least this many round
// trips, which the idle connection's new request waits for its first byte.
constexpr std::chrono::milliseconds least_cut_wait{300};
constexpr int cut_round_trips = 4;
// New connections go on being made for each request while their requests bring this many times the rate of the
// one connection measured alone, their opening and the wait for their first byte included, judged from this many
// of them on. Each asks for at most this many times the smallest piece.
constexpr double renewal_gain = 1.25;
constexpr int renewal_samples = 4;
constexpr uint64_t renewed_pieces = 2;

}  // namespace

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
    pieces_.release(id, connection.written());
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
    read_whole_next_.clear();
    identity_known_ = false;
    confirming_resume_ = false;
    need_spread_ = false;
    // With parallel connections the first request asks for a range, so that its answer tells whether the rest
    // can be shared out. Where all connections are to run (under a rate limit, which binds them all, too) it
    // asks for the first piece only and the rest is shared out at once; else for all, and more connections are
    // tried once one runs.
    const bool parallel = options_.connections > 1 && !ranges_refused_;
    const bool probe = parallel && (options_.max_rate > 0 || !options_.find_connections);
    open_first_ = parallel && !probe;
    ramp_.reset();
    renew_connections_ = false;
    fresh_rate_sum_ = 0;
    fresh_requests_ = 0;
    allowed_ = most_connections();
    sharing_ = true;
    const piece_table::id first = pieces_.add({0, probe ? options_.parallel_from : ranged_connection::no_end});
    pieces_[first].retry_at = when;
    pieces_[first].failures = failures_in_a_row;
    pieces_[first].spent = spent;
}

void segmented_download::launch_due(clock::time_point now) {
    for (piece_table::id id = 0; id < pieces_.size(); ++id) {
        if (holders_.size() >= allowed_)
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
        h.connection = std::make_unique<ranged_connection>(url_, p.next, asked, fresh ? nullptr : &identity_, limits_,
                                                           agent_, static_cast<connection_owner&>(*this),
                                                           fresh && open_first_);
        curl_easy_setopt(h.connection->handle(), CURLOPT_BUFFERSIZE, rate_limit::receive_buffer(options_.max_rate));
        if (read_whole_next_.erase(id) > 0)
            h.connection->read_through_whole();
        if (!options_.referer.empty())
            curl_easy_setopt(h.connection->handle(), CURLOPT_REFERER, options_.referer.c_str());
        if (!fresh && renew_connections_) {
            curl_easy_setopt(h.connection->handle(), CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h.connection->handle(), CURLOPT_FORBID_REUSE, 1L);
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
    outlook.connections = resumable() && sharing_ ? allowed_ : 1;
    outlook.rate = pieces_[id].rate;
    outlook.round_trip = round_trip_;
    outlook.smallest = options_.smallest_piece;
    // A new connection is fast while its window grows, before the losses hold it back.
    outlook.longest = renew_connections_ ? renewed_pieces * options_.smallest_piece : 0;
    return request_length(outlook);
}

// What a finished request tells of the link: how fast its connection goes, and the round trip before a first byte.
void segmented_download::learn_pace(piece_table::id id, const ranged_connection& connection) {
    const request_timing timing = connection.timing();
    const uint64_t bytes = connection.next() - connection.begin();
    if (timing.to_first_byte.count() > 0 &&
        (round_trip_.count() == 0 || timing.to_first_byte < round_trip_))
        round_trip_ = timing.to_first_byte;
    // A short body says little of the rate.
    if (bytes < options_.smallest_piece || timing.body.count() <= 0)
        return;
    pieces_[id].rate = static_cast<double>(bytes) / std::chrono::duration<double>(timing.body).count();
    // The first request ran alone through the whole measurement: it is the one that ran long.
    if (!connection.probing())
        judge_renewal(timing, bytes);
}

// A server's cap or a path that new connections cannot fill faster makes each new connection cost its
// opening for nothing: then the connections are kept again.
void segmented_download::judge_renewal(const request_timing& timing, uint64_t bytes) {
    if (!renew_connections_ || !timing.new_connection || timing.whole.count() <= 0)
        return;
    fresh_rate_sum_ += static_cast<double>(bytes) / std::chrono::duration<double>(timing.whole).count();
    ++fresh_requests_;
    if (fresh_requests_ >= renewal_samples && fresh_rate_sum_ / fresh_requests_ < renewal_gain * kept_rate_)
        renew_connections_ = false;
}

size_t segmented_download::most_connections() const { return static_cast<size_t>(std::max(1, options_.connections)); }

// Shares out what the first answer did not cover over the other connections. After a first request for all
// bytes its connection goes on alone, while it is found out whether more would bring more.
void segmented_download::spread(clock::time_point now) {
    need_spread_ = false;
    track_holders();
    if (open_first_) {
        allowed_ = 1;
        sharing_ = false;
        // An answer shorter than the file is followed by the next request of the same piece.
        pieces_.spread(identity_.total, 1, options_.smallest_piece, options_.parallel_from);
        const holder* first = holder_of(0);
        round_trip_of_first_answer_ = first ? first->connection->timing().to_first_byte : std::chrono::microseconds{0};
        trials_ = 0;
        if (first && resumable() && identity_.total - first->connection->next() >= options_.parallel_from)
            ramp_.emplace(now, received_, round_trip_of_first_answer_);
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

// A connection that has finished its piece takes over what another has not asked for yet. A request under
// way is cut only when it has long to go: the bytes in flight are lost with it, and its connection. With
// nothing left to ask for, the connection it loses has no more work anyway, while the others would wait idle
// for that request's end: a slow connection's tail is shared when it needs a few round trips more.
void segmented_download::hand_over(piece_table::id idle) {
    if (!resumable() || !sharing_ || allowed_ < 2)
        return;
    track_holders();
    const auto cut_after = std::max<std::chrono::milliseconds>(
        least_cut_wait, std::chrono::duration_cast<std::chrono::milliseconds>(cut_round_trips * round_trip_));
    const auto handed = pieces_.hand_over(idle, options_.smallest_piece, cut_after, options_.smallest_piece / 4);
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
