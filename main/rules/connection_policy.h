#pragma once

#include "rules/connection_ramp.h"
#include "rules/connection_renewal.h"
#include "rules/piece_table.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace klipsa {

// A request under way that is to stop early, at `end`, where another request takes over. With `then` it goes
// on in the same answer as that piece's, from its next byte: what lies before came over another connection.
struct request_cut {
    piece_table::id piece;
    uint64_t end;
    std::optional<piece_table::id> then;
};

// How many connections a download runs and how the ramp's verdicts share its
// file over them: the first request alone while the ramp measures it, a trial
// piece for a second connection, then all connections or one; and, where loss
// holds each connection back, a new connection for each request while new ones
// keep clearly ahead (connection_renewal). No libcurl, no file: the transfer loop tells it what the
// connections did and applies the cuts it returns.
class connection_policy {
public:
    using clock = std::chrono::steady_clock;

    explicit connection_policy(const connection_wishes& wishes);

    // A fresh download starts over. Its first request asks for the first piece only where all connections
    // are to run at once (probes_first), for all bytes as a range where more are to be found (open_first),
    // else for the file.
    void start_fresh(bool ranges_refused);
    bool open_first() const { return open_first_; }
    bool probes_first() const { return probes_first_; }

    // The open first request's answer told the file: its connection goes on alone; the ramp measures it
    // where `worth_trying`. `round_trip` is that answer's wait for its first byte.
    void go_on_alone(clock::time_point now, uint64_t received, std::chrono::microseconds round_trip, bool worth_trying);
    // Whether follow_ramp has anything to do.
    bool following() const { return ramp_.has_value(); }
    // What the ramp makes of `received` bytes so far over all connections. `pieces` stand as their
    // connections do now; new pieces are added to it and pieces may end earlier, where their requests are
    // then to stop. `first_answer_end` is where the answer of the first connection's request ends.
    std::vector<request_cut> follow_ramp(clock::time_point now, uint64_t received, piece_table& pieces,
                                         uint64_t first_answer_end);
    // The idle piece's connection has finished it: the work it takes over from another, if any. While the
    // connections share the pieces out, the free bytes or a long request; while one is enough, only the rest
    // of a request that crawls beside the idle connection's pace.
    std::optional<request_cut> hand_over(piece_table::id idle, piece_table& pieces, clock::time_point now);
    // The piece of the connection that runs long, which the ramp measures.
    piece_table::id first_piece() const { return first_; }

    // What a finished request tells: its connection's rate in bytes per second, or 0 where it says too
    // little; the shortest round trip yet is kept.
    double learn_pace(const request_pace& pace);

    // How many connections may run now, and whether they share the pieces out.
    size_t allowed() const { return allowed_; }
    bool sharing() const { return sharing_; }
    // Each request goes on a connection of its own.
    bool renews_connections() const { return renewal_.renews(); }
    // Whether the request that starts now goes on a new connection. Own requests to a distant host try it from the
    // first round on: while they do, every other request keeps its connection, until both kinds have told their rate.
    bool renews_next_request() { return renewal_.renews_next_request(round_trip_); }
    // The most a request asks for, 0 for no bound.
    uint64_t longest_request() const { return renewal_.longest_request(); }
    // From a request to its first byte, the shortest yet; 0 while unknown.
    std::chrono::microseconds round_trip() const { return round_trip_; }

private:
    size_t most_connections() const;
    std::vector<request_cut> start_trial(clock::time_point now, uint64_t received, piece_table& pieces);
    std::vector<request_cut> use_all_connections(double rate, piece_table& pieces);
    std::vector<request_cut> end_trial(clock::time_point now, piece_table& pieces, uint64_t first_answer_end);
    void watch(clock::time_point now, const piece_table& pieces);
    void take_longest_as_first(const piece_table& pieces);
    double pace_of(piece_table::id id, const piece_table& pieces, clock::time_point now) const;
    std::chrono::milliseconds cut_after() const;

    const connection_wishes wishes_;
    size_t allowed_ = 1;
    bool sharing_ = true;  // while one connection is tried against two, neither is done
    bool open_first_ = false;
    bool probes_first_ = false;
    std::optional<connection_ramp> ramp_;
    std::chrono::microseconds round_trip_of_first_answer_{0};
    int trials_ = 0;  // that found one connection enough
    connection_renewal renewal_;
    std::chrono::microseconds round_trip_{0};
    // The piece the connection that runs long fetches.
    piece_table::id first_ = 0;
    // The trial's piece, while it is tried, and where the first connection stood at its start.
    std::optional<piece_table::id> trial_;
    clock::time_point trial_start_{};
    uint64_t trial_from_ = 0;
    uint64_t first_at_trial_ = 0;
    // Where each held piece's request stood when it was first seen, for its pace.
    struct sighting {
        bool seen = false;
        clock::time_point at{};
        uint64_t next = 0;
    };
    std::vector<sighting> seen_;
};

}  // namespace klipsa
