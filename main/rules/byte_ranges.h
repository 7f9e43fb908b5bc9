#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace klipsa {

// Bytes [begin, end) of a file.
struct byte_range {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t size() const { return end > begin ? end - begin : 0; }
    bool empty() const { return end <= begin; }
    bool operator==(const byte_range& other) const { return begin == other.begin && end == other.end; }
};

// Sorted, with overlapping and touching ranges joined and empty ones dropped.
std::vector<byte_range> merged(std::vector<byte_range> ranges);

// What of [0, total) the `done` ranges do not cover, sorted. `done` may overlap, touch, be unsorted or reach past total.
std::vector<byte_range> missing_ranges(uint64_t total, const std::vector<byte_range>& done);

// Splits the missing ranges into at most `parts` pieces for that many connections: every piece at least `smallest`
// bytes (a missing range smaller than that stays one piece), the largest ranges split first, pieces of one range as
// equal as possible. With parts == 1 the result is the missing ranges themselves. Sorted by begin.
// More missing ranges than `parts` are all kept, unsplit; `missing` is taken merged.
std::vector<byte_range> plan_pieces(const std::vector<byte_range>& missing, size_t parts, uint64_t smallest);

// An idle connection takes over half of the largest piece still open. `open` holds, per busy connection, the bytes it
// has still to fetch, [next byte, end). Picks the largest (the first of equals); if at least 2 * smallest remains
// there, the donor keeps the first half and the idle connection gets [middle, end). None when no piece is that large.
struct takeover {
    size_t donor;
    byte_range taken;
    uint64_t donor_end;
};
std::optional<takeover> take_half_of_largest(const std::vector<byte_range>& open, uint64_t smallest);

}  // namespace klipsa
