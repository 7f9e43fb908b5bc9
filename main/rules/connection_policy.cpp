#include "rules/connection_policy.h"

#include "rules/byte_ranges.h"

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
// New connections go on being made for each request while their requests bring this many times the rate of the
// one connection measured alone, their opening and the wait for their first byte included, judged from this many
// of them on. Each asks for at most this many times the smallest piece.
constexpr double renewal_gain = 1.25;
constexpr int renewal_samples = 4;
constexpr uint64_t renewed_pieces = 2;

double seconds_of(std::chrono::microseconds during) { return std::chrono::duration<double>(during).count(); }

// Pieces a connection is fetching: one each.
size_t busy_connections(const piece_table& pieces) {
    return static_cast<size_t>(
        std::count_if(pieces.pieces().begin(), pieces.pieces().end(), [](const piece& p) { return p.held; }));
}

}  // namespace

connection_policy::connection_policy(const connection_wishes& wishes)
    : wishes_(wishes), allowed_(most_connections()) {}

size_t connection_policy::most_connections() const { return static_cast<size_t>(std::max(1, wishes_.connections)); }

void connection_policy::start_fresh(bool ranges_refused) {
    // With parallel connections the first request asks for a range, so that its answer tells whether the rest
    // can be shared out. Where all connections are to run (under a rate limit, which binds them all, too) it
    // asks for the first piece only and the rest is shared out at once; else for all, and more connections are
    // tried once one runs.
    const bool parallel = wishes_.connections > 1 && !ranges_refused;
    probes_first_ = parallel && (wishes_.rate_limited || !wishes_.find_connections);
    open_first_ = parallel && !probes_first_;
    ramp_.reset();
    renew_connections_ = false;
    fresh_rate_sum_ = 0;
    fresh_requests_ = 0;
    allowed_ = most_connections();
    sharing_ = true;
}

void connection_policy::go_on_alone(clock::time_point now, uint64_t received, std::chrono::microseconds round_trip,
                                    bool worth_trying) {
    allowed_ = 1;
    sharing_ = false;
    round_trip_of_first_answer_ = round_trip;
    trials_ = 0;
    if (worth_trying)
        ramp_.emplace(now, received, round_trip_of_first_answer_);
}

std::vector<request_cut> connection_policy::follow_ramp(clock::time_point now, uint64_t received,
                                                        piece_table& pieces) {
    if (!ramp_)
        return {};
    switch (ramp_->observe(now, received)) {
    case connection_ramp::verdict::start_trial:
        return start_trial(now, received, pieces);
    case connection_ramp::verdict::more_help: {
        renew_connections_ = round_trip_of_first_answer_ >= renewal_round_trip;
        // Between a server's bursts the settled window may hold nothing; new connections are then judged against
        // the first one's rate over all its windows.
        kept_rate_ = ramp_->settled_rate() > 0 ? ramp_->settled_rate() : ramp_->alone_rate();
        const double rate = ramp_->settled_rate();
        ramp_.reset();
        return use_all_connections(rate, pieces);
    }
    case connection_ramp::verdict::one_is_enough: {
        // The trial's connection ends its piece; no other starts. A trial on a lossy link may have been
        // unlucky, and one connection there costs several times as long: another comes later, and later again.
        // Meanwhile the one connection is watched, as its window may narrow once the losses catch up with it.
        const auto first_wait = std::max<clock::duration>(std::chrono::seconds(3), 4 * ramp_->trial_length());
        const auto wait = first_wait * (1 << std::min(trials_, 6));
        ++trials_;
        ramp_.emplace(now, received, round_trip_of_first_answer_, now + wait);
        return {};
    }
    default:
        return {};
    }
}

// A second connection fetches the file's last bytes; the first stops where they begin.
std::vector<request_cut> connection_policy::start_trial(clock::time_point now, uint64_t received,
                                                        piece_table& pieces) {
    const double seconds = std::chrono::duration<double>(ramp_->trial_length()).count();
    const uint64_t length = std::max(4 * wishes_.smallest_piece,
                                     static_cast<uint64_t>(ramp_->settled_rate() * seconds * trial_reserve));
    if (pieces.empty() || !pieces[0].held) {
        ramp_.reset();
        return {};
    }
    // A first burst (a slow start that met no loss yet) can make the rest look too short for a trial. The rate
    // it falls back to is measured anew; where the rest is short, that costs nothing but the look.
    if (pieces[0].end - pieces[0].next < least_trial_pieces_left * length) {
        ramp_.emplace(now, received, round_trip_of_first_answer_);
        return {};
    }
    const uint64_t from = pieces[0].end - length;
    const uint64_t end = pieces[0].end;
    pieces.set_end(0, from);
    pieces.add({from, end});
    // Beside an earlier trial's connection that is still at work, if any.
    allowed_ = busy_connections(pieces) + 1;
    return {{0, from}};
}

// The first connection stops a little ahead, and what lies between it and the trial's piece, or the end, is
// shared out.
std::vector<request_cut> connection_policy::use_all_connections(double rate, piece_table& pieces) {
    allowed_ = most_connections();
    sharing_ = true;
    // Beside the first connection and a trial's, if one runs.
    const size_t busy = busy_connections(pieces);
    if (pieces.empty() || !pieces[0].held || allowed_ <= busy)
        return {};
    const uint64_t ahead = std::max(2 * wishes_.smallest_piece, static_cast<uint64_t>(rate * 0.2));
    const uint64_t from = pieces[0].next + ahead;
    const uint64_t end = pieces[0].end;
    if (from + 2 * wishes_.smallest_piece > end)
        return {};
    pieces.set_end(0, from);
    for (const byte_range& range : plan_pieces({{from, end}}, allowed_ - busy, wishes_.smallest_piece))
        pieces.add(range);
    return {{0, from}};
}

double connection_policy::learn_pace(const request_pace& pace) {
    if (pace.to_first_byte.count() > 0 && (round_trip_.count() == 0 || pace.to_first_byte < round_trip_))
        round_trip_ = pace.to_first_byte;
    // A short body says little of the rate.
    if (pace.bytes < wishes_.smallest_piece || pace.body.count() <= 0)
        return 0;
    // The first request ran alone through the whole measurement: it is the one that ran long.
    if (!pace.first)
        judge_renewal(pace);
    return static_cast<double>(pace.bytes) / seconds_of(pace.body);
}

// A server's cap or a path that new connections cannot fill faster makes each new connection cost its
// opening for nothing: then the connections are kept again.
void connection_policy::judge_renewal(const request_pace& pace) {
    if (!renew_connections_ || !pace.new_connection || pace.whole.count() <= 0)
        return;
    fresh_rate_sum_ += static_cast<double>(pace.bytes) / seconds_of(pace.whole);
    ++fresh_requests_;
    if (fresh_requests_ >= renewal_samples && fresh_rate_sum_ / fresh_requests_ < renewal_gain * kept_rate_)
        renew_connections_ = false;
}

uint64_t connection_policy::longest_request() const {
    // A new connection is fast while its window grows, before the losses hold it back.
    return renew_connections_ ? renewed_pieces * wishes_.smallest_piece : 0;
}

}  // namespace klipsa
