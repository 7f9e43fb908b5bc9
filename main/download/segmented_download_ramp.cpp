// How the transfer loop finds the number of connections a link wants: the
// first connection alone, then a trial of a second one at the file's end, then
// all connections or the first one alone.
#include "download/segmented_download.h"

#include <algorithm>

namespace klipsa {
namespace {

// The trial's piece holds what the second connection could bring in the trial at the first one's rate, this many
// times over, so that it is still busy when the trial ends.
constexpr double trial_reserve = 1.5;
// Less than this many trial pieces left after the first connection's place is not worth a trial.
constexpr uint64_t least_trial_pieces_left = 4;
// Over a shorter round trip a new connection's window has grown within a few milliseconds: renewing
// connections would gain nothing.
constexpr std::chrono::milliseconds renewal_round_trip{10};

}  // namespace

void segmented_download::follow_ramp(clock::time_point now) {
    if (!ramp_)
        return;
    switch (ramp_->observe(now, received_)) {
    case connection_ramp::verdict::start_trial:
        start_trial(now);
        return;
    case connection_ramp::verdict::more_help:
        renew_connections_ = round_trip_of_first_answer_ >= renewal_round_trip;
        // Between a server's bursts the settled window may hold nothing; new connections are then judged against
        // the first one's rate over all its windows.
        kept_rate_ = ramp_->settled_rate() > 0 ? ramp_->settled_rate() : ramp_->alone_rate();
        use_all_connections(ramp_->settled_rate());
        ramp_.reset();
        return;
    case connection_ramp::verdict::one_is_enough: {
        // The trial's connection ends its piece; no other starts. A trial on a lossy link may have been
        // unlucky, and one connection there costs several times as long: another comes later, and later again.
        // Meanwhile the one connection is watched, as its window may narrow once the losses catch up with it.
        const auto first_wait = std::max<clock::duration>(std::chrono::seconds(3), 4 * ramp_->trial_length());
        const auto wait = first_wait * (1 << std::min(trials_, 6));
        ++trials_;
        ramp_.emplace(now, received_, round_trip_of_first_answer_, now + wait);
        return;
    }
    default:
        return;
    }
}

// A second connection fetches the file's last bytes; the first stops where they begin.
void segmented_download::start_trial(clock::time_point now) {
    track_holders();
    holder* first = holder_of(0);
    const double seconds = std::chrono::duration<double>(ramp_->trial_length()).count();
    const uint64_t length =
        std::max(4 * options_.smallest_piece, static_cast<uint64_t>(ramp_->settled_rate() * seconds * trial_reserve));
    if (!first) {
        ramp_.reset();
        return;
    }
    // A first burst (a slow start that met no loss yet) can make the rest look too short for a trial. The rate
    // it falls back to is measured anew; where the rest is short, that costs nothing but the look.
    if (pieces_[0].end - first->connection->next() < least_trial_pieces_left * length) {
        ramp_.emplace(now, received_, round_trip_of_first_answer_);
        return;
    }
    const uint64_t from = pieces_[0].end - length;
    const uint64_t end = pieces_[0].end;
    pieces_.set_end(0, from);
    first->connection->shorten(from);
    pieces_.add({from, end});
    // Beside an earlier trial's connection that is still at work, if any.
    allowed_ = holders_.size() + 1;
}

// The first connection stops a little ahead, and what lies between it and the trial's piece, or the end, is
// shared out.
void segmented_download::use_all_connections(double rate) {
    track_holders();
    allowed_ = most_connections();
    sharing_ = true;
    const holder* first = holder_of(0);
    // Beside the first connection and a trial's, if one runs.
    const size_t busy = holders_.size();
    if (!first || allowed_ <= busy)
        return;
    const uint64_t ahead = std::max(2 * options_.smallest_piece, static_cast<uint64_t>(rate * 0.2));
    const uint64_t from = first->connection->next() + ahead;
    const uint64_t end = pieces_[0].end;
    if (from + 2 * options_.smallest_piece > end)
        return;
    pieces_.set_end(0, from);
    first->connection->shorten(from);
    for (const byte_range& range : plan_pieces({{from, end}}, allowed_ - busy, options_.smallest_piece))
        pieces_.add(range);
}

}  // namespace klipsa
