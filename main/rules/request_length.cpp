#include "rules/request_length.h"

#include <algorithm>

namespace klipsa {
namespace {

// A request lasts about this long at its connection's rate, and at least this many round trips, so that the
// wait for its first byte is a small part of it, while the last requests still end close together.
constexpr double request_seconds = 1.0;
constexpr double least_round_trips = 16.0;
// Before its connection's rate is known, a request asks for this many times the smallest: a connection just
// opened may turn out slow.
constexpr uint64_t unmeasured_pieces = 4;
// The receive buffers of all connections together take at most this, and their gathered writes as much; one
// connection's are within these bounds.
constexpr size_t all_buffers = 1u << 20;
constexpr size_t largest_buffer = 512u << 10;
constexpr size_t smallest_buffer = 64u << 10;

}  // namespace

uint64_t request_length(const request_outlook& outlook) {
    if (outlook.connections <= 1 || outlook.left <= outlook.smallest)
        return outlook.left;
    uint64_t length = std::max(outlook.smallest, outlook.unasked / outlook.connections);
    if (outlook.rate > 0) {
        const double round_trip = std::chrono::duration<double>(outlook.round_trip).count();
        const double seconds = std::max(request_seconds, least_round_trips * round_trip);
        const double by_rate = std::min(outlook.rate * seconds, static_cast<double>(outlook.left));
        length = std::min(length, std::max(outlook.smallest, static_cast<uint64_t>(by_rate)));
    } else {
        length = std::min(length, unmeasured_pieces * outlook.smallest);
    }
    if (outlook.longest > 0)
        length = std::min(length, std::max(outlook.smallest, outlook.longest));
    // A rest too small for a request of its own goes with this one.
    if (length >= outlook.left || outlook.left - length < outlook.smallest)
        return outlook.left;
    return length;
}

size_t connection_buffer(size_t connections) {
    return std::clamp(all_buffers / std::max<size_t>(connections, 1), smallest_buffer, largest_buffer);
}

}  // namespace klipsa
