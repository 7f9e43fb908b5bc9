#pragma once

#include "rules/byte_ranges.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace klipsa {

// A part of the file that one connection at a time fetches.
struct piece {
    uint64_t next = 0;  // the bytes [next, end) are still to come
    uint64_t end = 0;
    uint64_t written = 0;   // the bytes [.., written) are in the file
    uint64_t recorded = 0;  // the bytes [.., recorded) are in the part file's state
    uint64_t asked = 0;     // the holder's request asks up to here; the rest is free to share out
    double rate = 0;        // bytes per second of its latest request, 0 while unknown
    bool held = false;      // a connection is fetching it
    bool done = false;
    int failures = 0;  // in a row, for the wait before the next request
    int spent = 0;     // attempts in a row that brought no byte while no other connection brought one
    std::chrono::steady_clock::time_point retry_at{};
};

// What the pieces of one download are, which are held, and how the work is
// shared out: the first answer's piece spread over the connections, an idle
// connection taking over what the others have not asked for yet, and what is
// newly written.
class piece_table {
public:
    using id = size_t;

    struct handed_over {
        id donor;  // keeps [next, its new end)
        id taken;  // the new piece
    };

    void clear() { pieces_.clear(); }
    // A piece of the bytes [range.begin, range.end), nothing of it written.
    id add(byte_range range);
    size_t size() const { return pieces_.size(); }
    bool empty() const { return pieces_.empty(); }
    piece& operator[](id which) { return pieces_[which]; }
    const piece& operator[](id which) const { return pieces_[which]; }
    const std::vector<piece>& pieces() const { return pieces_; }

    bool all_done() const;
    bool any_held() const;
    // Bytes still to come over all pieces.
    uint64_t missing() const;

    // A request for [next, asked) of the piece is under way.
    void hold(id which, uint64_t asked) {
        pieces_[which].held = true;
        pieces_[which].asked = asked;
    }
    // Where the holder stands: fetched up to `next`, in the file up to `written`, its request asking up to `asked`.
    void track(id which, uint64_t next, uint64_t written, uint64_t asked);
    // The piece ends here: what the first answer told of the file.
    void set_end(id which, uint64_t end) { pieces_[which].end = end; }
    // The holder is gone: what it wrote is kept and the rest is asked for again from there.
    void release(id which, uint64_t written);
    void finish(id which);
    // Bytes of open pieces that no request asks for yet.
    uint64_t unasked() const;

    // Shares out what the only piece does not cover of [0, total): with `connections` above 1 and at least
    // `parallel_from` bytes open, into that many pieces of at least `smallest` bytes; the first piece keeps the
    // first of them where it goes on, and at least what its request asks for, so that no request is cut.
    // Nothing happens when the table holds other than one piece.
    void spread(uint64_t total, size_t connections, uint64_t smallest, uint64_t parallel_from);
    // The idle piece's connection takes over the end of the open piece with the most bytes nobody asks for yet,
    // leaving both about the same to fetch, if at least `smallest` is then taken. Without such bytes it takes
    // half of the largest request still under way that needs `cut_after` or longer at its rate (any, while
    // that is unknown), if at least 2 * least_cut is to come there; the donor's request is then cut short.
    // The new piece is expected at the idle one's rate.
    std::optional<handed_over> hand_over(id idle, uint64_t smallest, std::chrono::milliseconds cut_after,
                                         uint64_t least_cut);
    // The written bytes that are not yet recorded, now counted as recorded.
    std::vector<byte_range> take_unrecorded();

private:
    std::vector<piece> pieces_;
};

}  // namespace klipsa
