#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace klipsa {

// What the transfer loop knows when a connection asks for the next bytes of its piece.
struct request_outlook {
    uint64_t left = 0;                        // of the piece, from its next byte
    uint64_t unasked = 0;                     // of all pieces, these included, that no request asks for yet
    size_t connections = 1;                   // that may run at once
    double rate = 0;                          // bytes per second of one connection lately; 0 while unknown
    std::chrono::microseconds round_trip{0};  // from a request to its first byte; 0 while unknown
    uint64_t smallest = 0;                    // no request asks for less, but the last of a piece
    uint64_t longest = 0;  // nor for more, but a rest too small for a request of its own; 0 for no bound
};

// How many bytes one request asks for: about a second at its connection's
// rate, and enough that the round trip before its first byte costs little; no
// more than a connection's share of what is still free, so that an idle
// connection finds work to take over and the last requests end close
// together; a connection not yet measured asks for little. One connection asks
// for all at once.
uint64_t request_length(const request_outlook& outlook);

// How much one of `connections` running connections takes from libcurl at a time and gathers for one write:
// large for a few connections, since each receive and write costs a system call, and shared out among many,
// so that sixteen hold no more than four do.
size_t connection_buffer(size_t connections);

}  // namespace klipsa
