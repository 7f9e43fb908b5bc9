#include "rules/connection_policy.h"

#include "rules/byte_ranges.h"

#include <algorithm>

namespace klipsa {
namespace {

// A trial's piece holds what the second connection could bring in the trial at the first one's rate: where each
// connection is held back on its own, the gain shows before it is done. Where one fills the path, the second gets
// a share of that only and is done by the time the first is, which goes on with the rest. Less than this many
// such pieces left after the first connection's place are not worth a trial, and the piece is never more than
// this share of them.
constexpr uint64_t least_trial_pieces_left = 4;
constexpr uint64_t most_trial_share = 8;
// A request is cut for an idle connection when it needs this long at its rate, and at least this many round
// trips, which the idle connection's new request waits for its first byte.
constexpr std::chrono::milliseconds least_cut_wait{300};
constexpr int cut_round_trips = 4;
// Beside one connection that fills the path, a request crawls when it goes at less than this share of the idle
// connection's pace; a pace is measured over at least this long.
constexpr double crawl_share = 0.5;
constexpr std::chrono::milliseconds least_pace_time{200};
// Pieces a connection is fetching: one each.
size_t busy_connections(const piece_table& pieces) {
    return static_cast<size_t>(
        std::count_if(pieces.pieces().begin(), pieces.pieces().end(), [](const piece& p) { return p.held; }));
}

}  // namespace

connection_policy::connection_policy(const connection_wishes& wishes)
    : wishes_(wishes),
      allowed_(most_connections()),
      renewal_(wishes) {}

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
    renewal_.reset();
    allowed_ = most_connections();
    sharing_ = true;
    first_ = 0;
    trial_.reset();
    seen_.clear();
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

std::vector<request_cut> connection_policy::follow_ramp(clock::time_point now, uint64_t received, piece_table& pieces,
                                                        uint64_t first_answer_end) {
    if (!ramp_)
        return {};
    watch(now, pieces);
    // Between a cut of the measured connection and the first byte of the request that asks again, the bytes that
    // come say nothing of one connection; its new start is measured as the first one's was.
    if (!trial_ && (first_ >= pieces.size() || !pieces[first_].held || first_answer_end == 0)) {
        ramp_->measure_anew(now, received);
        return {};
    }
    switch (ramp_->observe(now, received)) {
    case connection_ramp::verdict::start_trial:
        return start_trial(now, received, pieces);
    case connection_ramp::verdict::more_help: {
        // Between a server's bursts the settled window may hold nothing; new connections are then judged against
        // the first one's rate over all its windows.
        renewal_.start_after_ramp(round_trip_of_first_answer_,
                                  ramp_->settled_rate() > 0 ? ramp_->settled_rate() : ramp_->alone_rate());
        const double rate = ramp_->settled_rate();
        ramp_.reset();
        return use_all_connections(rate, pieces);
    }
    case connection_ramp::verdict::one_is_enough: {
        // No other connection starts. A trial on a lossy link may have been unlucky, and one connection there
        // costs several times as long: another comes later, and later again. Meanwhile the one connection is
        // watched, as its window may narrow once the losses catch up with it.
        const auto first_wait = std::max<clock::duration>(std::chrono::seconds(3), 4 * ramp_->trial_length());
        const auto wait = first_wait * (1 << std::min(trials_, 6));
        ++trials_;
        ramp_.emplace(now, received, round_trip_of_first_answer_, now + wait);
        return end_trial(now, pieces, first_answer_end);
    }
    default:
        return {};
    }
}

// A second connection fetches the last bytes of the first one's piece; the first stops where they begin.
std::vector<request_cut> connection_policy::start_trial(clock::time_point now, uint64_t received, piece_table& pieces) {
    const double seconds = std::chrono::duration<double>(ramp_->trial_length()).count();
    const uint64_t wanted =
        std::max(4 * wishes_.smallest_piece, static_cast<uint64_t>(ramp_->settled_rate() * seconds));
    take_longest_as_first(pieces);
    if (first_ >= pieces.size() || !pieces[first_].held) {
        ramp_.reset();
        return {};
    }
    const piece& first = pieces[first_];
    // A first burst (a slow start that met no loss yet) can make the rest look too short for a trial. The rate
    // it falls back to is measured anew; where the rest is short, that costs nothing but the look.
    const uint64_t rest = first.end - first.next;
    if (rest < least_trial_pieces_left * wanted) {
        ramp_.emplace(now, received, round_trip_of_first_answer_);
        return {};
    }
    const uint64_t length = std::min(wanted, rest / most_trial_share);
    const uint64_t from = first.end - length;
    const uint64_t end = first.end;
    first_at_trial_ = first.next;
    trial_from_ = from;
    pieces.set_end(first_, from);
    trial_ = pieces.add({from, end});
    trial_start_ = now;
    // Beside an earlier trial's connection that is still at work, if any.
    allowed_ = busy_connections(pieces) + 1;
    return {{first_, from, std::nullopt}};
}

// One connection is enough, and two share the path until one is done. Where the trial's piece ends before the
// first one's at their paces, both go on: nothing is fetched twice. Else the first, the faster, goes on and takes
// what is left of the trial's piece: its answer passes over what the trial brought, and the trial's request is cut
// there. Only those bytes come twice, where a new request would open a connection that starts slow.
std::vector<request_cut> connection_policy::end_trial(clock::time_point now, piece_table& pieces,
                                                      uint64_t first_answer_end) {
    if (!trial_)
        return {};
    const piece_table::id trial = *trial_;
    trial_.reset();
    allowed_ = std::max<size_t>(1, busy_connections(pieces));
    const piece& first = pieces[first_];
    const piece& tried = pieces[trial];
    if (!first.held || !tried.held || first.next >= first.end || tried.next >= tried.end)
        return {};
    const double seconds = std::chrono::duration<double>(now - trial_start_).count();
    if (seconds <= 0)
        return {};
    const double first_pace = static_cast<double>(first.next - first_at_trial_) / seconds;
    const double trial_pace = static_cast<double>(tried.next - trial_from_) / seconds;
    const double first_left = static_cast<double>(first.end - first.next);
    const double trial_left = static_cast<double>(tried.end - tried.next);
    // The first's answer must run on over the trial's piece, which follows its own. Where it cannot, or where the
    // trial's connection is the faster, the hand-over at the end shares what is left.
    if (trial_left * first_pace <= first_left * trial_pace || first_pace < trial_pace || first_answer_end < tried.end ||
        first.end != trial_from_)
        return {};
    const uint64_t cut = tried.next;
    const uint64_t end = tried.end;
    const uint64_t first_end = first.end;
    pieces.set_end(trial, cut);
    const piece_table::id rest = pieces.add({cut, end});
    pieces.hold(rest, end);
    const piece_table::id was_first = first_;
    first_ = rest;
    allowed_ = 1;
    return {{trial, cut, std::nullopt}, {was_first, first_end, rest}};
}

// The first connection stops a little ahead, and what lies between it and the trial's piece, or the end, is
// shared out.
std::vector<request_cut> connection_policy::use_all_connections(double rate, piece_table& pieces) {
    allowed_ = most_connections();
    sharing_ = true;
    trial_.reset();
    take_longest_as_first(pieces);
    // Beside the first connection and a trial's, if one runs.
    const size_t busy = busy_connections(pieces);
    if (first_ >= pieces.size() || !pieces[first_].held || allowed_ <= busy)
        return {};
    const uint64_t ahead = std::max(2 * wishes_.smallest_piece, static_cast<uint64_t>(rate * 0.2));
    const uint64_t from = pieces[first_].next + ahead;
    const uint64_t end = pieces[first_].end;
    if (from + 2 * wishes_.smallest_piece > end)
        return {};
    pieces.set_end(first_, from);
    for (const byte_range& range : plan_pieces({{from, end}}, allowed_ - busy, wishes_.smallest_piece))
        pieces.add(range);
    return {{first_, from, std::nullopt}};
}

// Once the first connection's piece is done, the connection that has the most still to bring runs long instead.
void connection_policy::take_longest_as_first(const piece_table& pieces) {
    if (first_ < pieces.size() && pieces[first_].held)
        return;
    uint64_t most = 0;
    for (piece_table::id id = 0; id < pieces.size(); ++id) {
        const piece& p = pieces[id];
        if (p.held && !p.done && p.end > p.next && p.end - p.next > most) {
            most = p.end - p.next;
            first_ = id;
        }
    }
}

std::chrono::milliseconds connection_policy::cut_after() const {
    return std::max<std::chrono::milliseconds>(
        least_cut_wait, std::chrono::duration_cast<std::chrono::milliseconds>(cut_round_trips * round_trip_));
}

void connection_policy::watch(clock::time_point now, const piece_table& pieces) {
    seen_.resize(pieces.size());
    for (piece_table::id id = 0; id < pieces.size(); ++id) {
        if (!pieces[id].held)
            seen_[id].seen = false;
        else if (!seen_[id].seen)
            seen_[id] = {true, now, pieces[id].next};
    }
}

// Bytes per second of the piece's request since it was first seen; 0 while that says too little.
double connection_policy::pace_of(piece_table::id id, const piece_table& pieces, clock::time_point now) const {
    if (id >= seen_.size() || !seen_[id].seen || now - seen_[id].at < least_pace_time)
        return 0;
    const double seconds = std::chrono::duration<double>(now - seen_[id].at).count();
    return static_cast<double>(pieces[id].next - std::min(pieces[id].next, seen_[id].next)) / seconds;
}

std::optional<request_cut> connection_policy::hand_over(piece_table::id idle, piece_table& pieces,
                                                        clock::time_point now) {
    const uint64_t least_cut = wishes_.smallest_piece / 4;
    if (sharing_) {
        if (allowed_ < 2)
            return std::nullopt;
        const auto handed = pieces.hand_over(idle, wishes_.smallest_piece, cut_after(), least_cut);
        if (!handed)
            return std::nullopt;
        return request_cut{handed->donor, pieces[handed->donor].end, std::nullopt};
    }
    // One connection fills the path; a second one that is left crawling at the file's end gives the idle one what
    // it has still to bring. During a trial its verdict decides: a trial's connection that is done early says
    // nothing of the first one.
    const double idle_pace = pieces[idle].rate;
    if (idle_pace <= 0 || trial_)
        return std::nullopt;
    std::optional<piece_table::id> donor;
    double longest = 0;
    for (piece_table::id id = 0; id < pieces.size(); ++id) {
        const piece& p = pieces[id];
        const double pace = pace_of(id, pieces, now);
        if (id == idle || !p.held || p.done || pace <= 0 || pace >= crawl_share * idle_pace)
            continue;
        const uint64_t asked_end = std::min(p.asked, p.end);
        const double to_come = static_cast<double>(asked_end > p.next ? asked_end - p.next : 0);
        const double seconds = to_come / pace;
        if (to_come >= 2.0 * static_cast<double>(least_cut) &&
            seconds >= std::chrono::duration<double>(cut_after()).count() && seconds > longest) {
            donor = id;
            longest = seconds;
        }
    }
    if (!donor)
        return std::nullopt;
    // The crawling request is cut at what it has brought: at its pace even a share of the rest would end last.
    piece& p = pieces[*donor];
    const uint64_t cut = p.next;
    const byte_range taken{cut, p.end};
    p.end = cut;
    const piece_table::id added = pieces.add(taken);
    pieces[added].rate = idle_pace;
    allowed_ = busy_connections(pieces) + 1;
    return request_cut{*donor, cut, std::nullopt};
}

double connection_policy::learn_pace(const request_pace& pace) {
    if (pace.to_first_byte.count() > 0 && (round_trip_.count() == 0 || pace.to_first_byte < round_trip_))
        round_trip_ = pace.to_first_byte;
    renewal_.learn(pace, round_trip_);
    // A short body says little of the rate.
    if (pace.body.count() <= 0 || pace.bytes < wishes_.smallest_piece)
        return 0;
    return static_cast<double>(pace.bytes) / std::chrono::duration<double>(pace.body).count();
}

}  // namespace klipsa
