#pragma once

#include "rules/connection_wishes.h"

#include <chrono>
#include <cstdint>

namespace klipsa {

// Where loss holds each connection back, a new connection's start brings more than one that has run long: each
// request goes on a new connection while those keep clearly ahead of the kept rate, and the connections are kept
// again once they do not. A server's cap, a limit that binds all connections or a near host leave nothing to gain.
class connection_renewal {
public:
    explicit connection_renewal(const connection_wishes& wishes);

    // A fresh download starts over.
    void reset();
    // The ramp found more connections help, the first answer waiting `round_trip` for its first byte and the one
    // connection bringing `kept_rate` bytes per second: renewal starts where the host is far enough.
    void start_after_ramp(std::chrono::microseconds round_trip, double kept_rate);
    // A finished request, `shortest_round_trip` the shortest wait for a first byte yet.
    void learn(const request_pace& pace, std::chrono::microseconds shortest_round_trip);

    bool renews() const { return renew_; }
    // Whether the request that starts now goes on a new connection. Own requests to a distant host try it from the
    // first round on: while they do, every other request keeps its connection, until both kinds have told their rate.
    bool renews_next_request(std::chrono::microseconds shortest_round_trip);
    // The most a request asks for, 0 for no bound.
    uint64_t longest_request() const;

private:
    void judge(const request_pace& pace, std::chrono::microseconds shortest_round_trip);
    void measure_own(const request_pace& pace, std::chrono::microseconds shortest_round_trip);
    bool trying_own(std::chrono::microseconds shortest_round_trip) const;

    const bool own_requests_;
    const bool rate_limited_;
    const uint64_t smallest_piece_;
    bool renew_ = false;
    double kept_rate_ = 0;  // bytes per second of a kept connection
    // Of own requests on kept connections, from their start to their end, until the trial is judged.
    double kept_rate_sum_ = 0;
    int kept_requests_ = 0;
    bool tried_ = false;
    // Own requests over a distant path that loses packets: each goes on a new connection from then on, whatever the
    // rates say, which a kept connection that has been lucky so far outruns at first.
    bool losses_seen_ = false;
    int round_trips_told_ = 0;   // by own requests
    int trial_requests_ = 0;     // own requests started while renewal was tried
    double fresh_rate_sum_ = 0;  // over the requests on new connections, from their start to their end
    int fresh_requests_ = 0;
};

}  // namespace klipsa
