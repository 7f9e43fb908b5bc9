/*
 * Does the arithmetic for fetching a file over several connections: which bytes are missing, how
 * to cut them into pieces, and how an idle connection takes part of a busy one's work. merged
 * normalises the input of missing_ranges and plan_pieces, which then work on sorted, disjoint
 * ranges. The functions keep no state between calls.
 */
#include "rules/byte_ranges.h"

#include <algorithm>

namespace klipsa {

std::vector<byte_range> merged(std::vector<byte_range> ranges) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const byte_range& r) { return r.empty(); }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const byte_range& a, const byte_range& b) { return a.begin < b.begin; });
    std::vector<byte_range> out;
    for (const byte_range& range : ranges) {
        // A range can lie inside the one before it, so the larger end wins: [0, 10) and [2, 5)
        // give [0, 10).
        if (!out.empty() && range.begin <= out.back().end)
            out.back().end = std::max(out.back().end, range.end);
        else
            out.push_back(range);
    }
    return out;
}

std::vector<byte_range> missing_ranges(uint64_t total, const std::vector<byte_range>& done) {
    std::vector<byte_range> gaps;
    uint64_t next = 0;
    for (const byte_range& range : merged(done)) {
        if (range.begin >= total)
            break;
        if (range.begin > next)
            gaps.push_back({next, range.begin});
        next = std::max(next, range.end);
    }
    // With total 100 and done [10, 20) and [50, 120), the gaps are [0, 10) and [20, 50); next is
    // then 120, so no tail is added.
    if (next < total)
        gaps.push_back({next, total});
    return gaps;
}

std::vector<byte_range> plan_pieces(const std::vector<byte_range>& missing, size_t parts, uint64_t smallest) {
    const std::vector<byte_range> ranges = merged(missing);
    // At 0 the loop could split a range into more pieces than it has bytes, leaving empty ones.
    smallest = std::max<uint64_t>(smallest, 1);
    // How many pieces each range becomes; each extra piece goes to the range whose pieces are largest now.
    std::vector<uint64_t> count(ranges.size(), 1);
    // Sizes 100 and 40 with parts 4 and smallest 10 give counts 3 and 1: the 100 is split twice,
    // since its halves of 50 still exceed 40.
    for (size_t pieces = ranges.size(); pieces < parts; ++pieces) {
        size_t best = ranges.size();
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i].size() / (count[i] + 1) < smallest)
                continue;
            if (best == ranges.size() || ranges[i].size() / count[i] > ranges[best].size() / count[best])
                best = i;
        }
        if (best == ranges.size())
            break;
        ++count[best];
    }
    std::vector<byte_range> pieces;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const uint64_t base = ranges[i].size() / count[i];
        const uint64_t longer = ranges[i].size() % count[i];
        uint64_t begin = ranges[i].begin;
        for (uint64_t k = 0; k < count[i]; ++k) {
            const uint64_t end = begin + base + (k < longer ? 1 : 0);
            pieces.push_back({begin, end});
            begin = end;
        }
    }
    return pieces;
}

std::optional<takeover> take_half_of_largest(const std::vector<byte_range>& open, uint64_t smallest) {
    smallest = std::max<uint64_t>(smallest, 1);
    size_t largest = open.size();
    for (size_t i = 0; i < open.size(); ++i)
        if (largest == open.size() || open[i].size() > open[largest].size())
            largest = i;
    if (largest == open.size() || open[largest].size() / 2 < smallest)
        return std::nullopt;
    const byte_range& piece = open[largest];
    // [100, 201) holds 101 bytes: middle is 150, the donor keeps 50 and the taker gets 51.
    const uint64_t middle = piece.begin + piece.size() / 2;
    return takeover{largest, {middle, piece.end}, middle};
}

}  // namespace klipsa
