#pragma once

#include <chrono>
#include <cstdint>

namespace klipsa {

// Finds out whether more connections bring a file faster. Where one connection
// already fills the path (a clean link, a fast local server) more only share
// it, at the cost of their starts; where each connection is held back on its
// own (loss, a per-connection cap, a long round trip) more bring more. One
// connection runs until its rate stops growing; then a second is tried, and
// only if the two bring clearly more together are all connections used. A
// connection that settled with few bytes in flight over a long round trip
// takes all connections at once.
class connection_ramp {
public:
    using clock = std::chrono::steady_clock;
    enum class verdict {
        measuring,      // one connection, until its rate settles
        start_trial,    // now a second connection is to start, given once
        trying,         // the second is running
        more_help,      // all connections, given once: the two brought clearly more, or one keeps little in flight
        one_is_enough,  // they did not: one connection, given once
        decided,        // after either
    };

    // `round_trip` from a request to its first byte, as the first answer measured it. Until `start` it
    // measures nothing; until `trial_from` it only looks for few bytes in flight, and starts no trial.
    connection_ramp(clock::time_point start, uint64_t bytes, std::chrono::microseconds round_trip,
                    clock::time_point trial_from = clock::time_point::min());

    // What to do now, after `bytes` have come over all connections in all.
    verdict observe(clock::time_point now, uint64_t bytes);
    // Bytes per second of the one connection once it settled; 0 before.
    double settled_rate() const { return settled_rate_; }
    // Bytes per second of the one connection over all the time it was measured alone; 0 before it settled.
    double alone_rate() const { return alone_rate_; }
    // The one connection it measures was cut, and no new answer runs yet: its measurement starts over from `now`, as
    // from a first answer, and a later trial still waits for its time. A trial under way goes on: a cut there
    // brings less, which keeps one connection.
    void measure_anew(clock::time_point now, uint64_t bytes);
    // How long the trial's measurement takes from its start at most.
    clock::duration trial_length() const { return settle_ + 2 * window_; }

private:
    enum class phase { alone, trial, done };
    phase phase_ = phase::alone;
    clock::duration window_;
    clock::duration settle_;
    std::chrono::microseconds round_trip_;
    clock::time_point began_;
    clock::time_point trial_from_;
    clock::time_point window_start_;
    uint64_t began_bytes_;
    uint64_t window_bytes_;
    double last_rate_ = 0;
    int windows_ = 0;
    bool dip_passed_ = false;
    double settled_rate_ = 0;
    double alone_rate_ = 0;
    bool trial_counting_ = false;
};

}  // namespace klipsa
