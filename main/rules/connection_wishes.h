#pragma once

#include <chrono>
#include <cstdint>

namespace klipsa {

// What a download asks of its connections.
struct connection_wishes {
    int connections = 1;           // at most this many at once
    bool find_connections = true;  // more than one only where they bring more
    bool rate_limited = false;     // a limit binds all connections, so all run from the start
    uint64_t smallest_piece = 0;
    uint64_t parallel_from = 0;  // a rest shorter than this is not shared out
    // Each request fetches a resource of its own, as a stream's segments are, and no ramp measures one connection
    // that runs long: the requests on kept connections tell their rate instead.
    bool own_requests = false;
};

// What a finished request tells of the link.
struct request_pace {
    uint64_t bytes = 0;  // it brought
    std::chrono::microseconds to_first_byte{0};
    std::chrono::microseconds body{0};
    std::chrono::microseconds whole{0};  // from its start to its end, opening included
    bool new_connection = false;         // it opened a connection of its own
    bool first = false;                  // the first request of a fresh download, asking for a range from byte 0
    bool out_of_order = false;           // its connection took packets out of order: loss on the path
};

}  // namespace klipsa
