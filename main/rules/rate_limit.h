#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace klipsa {

// At most `rate` bytes per second over all the connections of one download: a
// bucket that fills at that rate and that every byte taken empties. A
// connection that finds it empty pauses until it has filled again; one that
// finds something in it takes what libcurl hands over whole, so the bucket
// may owe a little, which the next ones wait for.
class rate_limit {
public:
    using clock = std::chrono::steady_clock;

    // 0 is no limit.
    rate_limit(uint64_t rate, clock::time_point now);

    bool limited() const { return rate_ != 0; }
    bool allows(clock::time_point now);
    void take(size_t bytes) {
        if (limited())
            tokens_ -= static_cast<double>(bytes);
    }
    // How long until allows() is true again; zero when it is now.
    std::chrono::milliseconds wait(clock::time_point now);
    // libcurl's receive buffer for a connection under this limit: small enough
    // that one handing-over owes little, never less than libcurl takes.
    static long receive_buffer(uint64_t rate);

private:
    void fill(clock::time_point now);

    uint64_t rate_;
    double capacity_;
    double tokens_;
    clock::time_point filled_at_;
};

}  // namespace klipsa
