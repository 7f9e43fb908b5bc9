#include "rules/connection_renewal.h"

namespace klipsa {
namespace {

// Over a shorter round trip a new connection's window has grown within a few milliseconds: renewing
// connections would gain nothing.
constexpr std::chrono::milliseconds renewal_round_trip{10};
// New connections go on being made for each request while their requests bring this many times the rate of the
// one connection measured alone, their opening and the wait for their first byte included, judged from this many
// of them on. Each asks for at most this many times the smallest piece.
constexpr double renewal_gain = 1.25;
constexpr int renewal_samples = 4;
constexpr uint64_t renewed_pieces = 2;
// Own requests try renewal once this many have told a round trip, and judge it once this many of each kind, on new
// connections and on kept ones, have told their rate.
constexpr int own_round_trips = 2;
constexpr int own_trial_samples = 2;
// A request this long over a lossy path gains more from a new connection's start than the opening costs.
constexpr uint64_t lossy_renewal_bytes = 256u << 10;

double seconds_of(std::chrono::microseconds during) { return std::chrono::duration<double>(during).count(); }

}  // namespace

connection_renewal::connection_renewal(const connection_wishes& wishes)
    : own_requests_(wishes.own_requests),
      rate_limited_(wishes.rate_limited),
      smallest_piece_(wishes.smallest_piece) {}

void connection_renewal::reset() {
    renew_ = false;
    fresh_rate_sum_ = 0;
    fresh_requests_ = 0;
    kept_rate_sum_ = 0;
    kept_requests_ = 0;
    tried_ = false;
    losses_seen_ = false;
    round_trips_told_ = 0;
    trial_requests_ = 0;
}

void connection_renewal::start_after_ramp(std::chrono::microseconds round_trip, double kept_rate) {
    renew_ = round_trip >= renewal_round_trip;
    kept_rate_ = kept_rate;
}

void connection_renewal::learn(const request_pace& pace, std::chrono::microseconds shortest_round_trip) {
    if (own_requests_ && pace.to_first_byte.count() > 0)
        ++round_trips_told_;
    // The first request ran alone through the whole measurement: it is the one that ran long. A request that
    // ended a little short of a piece (its end handed over) still tells its connection's rate; without it, on a
    // loaded machine every request could end so and the connections be renewed to the end.
    if (pace.body.count() > 0 && !pace.first && pace.bytes >= smallest_piece_ / 2)
        judge(pace, shortest_round_trip);
}

// A server's cap or a path that new connections cannot fill faster makes each new connection cost its
// opening for nothing: then the connections are kept again.
void connection_renewal::judge(const request_pace& pace, std::chrono::microseconds shortest_round_trip) {
    if (own_requests_ && !rate_limited_ && pace.out_of_order && pace.bytes >= lossy_renewal_bytes &&
        shortest_round_trip >= renewal_round_trip) {
        losses_seen_ = true;
        tried_ = true;
        renew_ = true;
    }
    if (losses_seen_)
        return;
    if (own_requests_ && !tried_) {
        measure_own(pace, shortest_round_trip);
        return;
    }
    if (!renew_ || !pace.new_connection || pace.whole.count() <= 0)
        return;
    fresh_rate_sum_ += static_cast<double>(pace.bytes) / seconds_of(pace.whole);
    ++fresh_requests_;
    if (fresh_requests_ >= renewal_samples && fresh_rate_sum_ / fresh_requests_ < renewal_gain * kept_rate_)
        renew_ = false;
}

// Own requests start on new connections and go on on kept ones, so the first round tells what new connections
// bring; the trial beside it tells what kept ones do. Once both kinds have spoken, the connections are renewed
// while new ones bring clearly more, judged on as after the ramp. A limit that binds all connections leaves
// nothing to gain, and a near host nothing to regrow.
void connection_renewal::measure_own(const request_pace& pace, std::chrono::microseconds shortest_round_trip) {
    if (rate_limited_ || pace.whole.count() <= 0)
        return;
    const double rate = static_cast<double>(pace.bytes) / seconds_of(pace.whole);
    if (pace.new_connection) {
        fresh_rate_sum_ += rate;
        ++fresh_requests_;
    } else {
        kept_rate_sum_ += rate;
        ++kept_requests_;
    }
    if (fresh_requests_ < own_trial_samples || kept_requests_ < own_trial_samples)
        return;
    tried_ = true;
    kept_rate_ = kept_rate_sum_ / kept_requests_;
    renew_ =
        shortest_round_trip >= renewal_round_trip && fresh_rate_sum_ / fresh_requests_ >= renewal_gain * kept_rate_;
}

bool connection_renewal::trying_own(std::chrono::microseconds shortest_round_trip) const {
    return own_requests_ && !rate_limited_ && !tried_ && round_trips_told_ >= own_round_trips &&
           shortest_round_trip >= renewal_round_trip;
}

bool connection_renewal::renews_next_request(std::chrono::microseconds shortest_round_trip) {
    if (!trying_own(shortest_round_trip))
        return renew_;
    // The first round came on new connections: kept ones go first.
    return trial_requests_++ % 2 == 1;
}

uint64_t connection_renewal::longest_request() const {
    // A new connection is fast while its window grows, before the losses hold it back.
    return renew_ ? renewed_pieces * smallest_piece_ : 0;
}

}  // namespace klipsa
