/*
 * Splits a download into byte ranges that several connections fetch, and keeps the progress of
 * each. add or spread creates pieces, track, release and finish follow a connection's work on one,
 * and hand_over gives an idle connection part of another's range. take_unrecorded reports newly
 * written bytes. Pieces are never removed, so an id, which is an index, stays valid.
 */
#include "piece_table.h"

#include <algorithm>

namespace klipsa {

piece_table::id piece_table::add(byte_range range) {
    piece added;
    added.next = added.written = added.recorded = range.begin;
    added.end = range.end;
    pieces_.push_back(added);
    return pieces_.size() - 1;
}

bool piece_table::all_done() const {
    return std::all_of(pieces_.begin(), pieces_.end(), [](const piece& p) { return p.done; });
}

bool piece_table::any_held() const {
    return std::any_of(pieces_.begin(), pieces_.end(), [](const piece& p) { return p.held; });
}

// Counts from next, so bytes received but not yet written are not missing; the test stops the
// unsigned difference from wrapping.
uint64_t piece_table::missing() const {
    uint64_t sum = 0;
    for (const piece& p : pieces_)
        sum += p.end > p.next ? p.end - p.next : 0;
    return sum;
}

void piece_table::track(id which, uint64_t next, uint64_t written, uint64_t end) {
    piece& p = pieces_[which];
    p.next = next;
    p.written = std::max(p.written, written);
    p.end = end;
}

// Bytes received but not written are lost with the connection, so next falls back: with next at
// 900 and written at 700, fetching goes on from 700.
void piece_table::release(id which, uint64_t written, uint64_t end) {
    piece& p = pieces_[which];
    p.held = false;
    p.written = std::max(p.written, written);
    p.next = p.written;
    p.end = end;
}

void piece_table::finish(id which) {
    pieces_[which].held = false;
    pieces_[which].done = true;
}

void piece_table::spread(uint64_t total, size_t connections, uint64_t smallest, uint64_t parallel_from) {
    // Several pieces already (a resumed file with gaps) share the work as they stand.
    if (pieces_.size() != 1)
        return;
    // A copy, because add may move the vector's elements.
    const piece first = pieces_.front();
    // The first answer may already be complete: then all the rest is new pieces.
    std::vector<byte_range> open;
    if (!first.done && first.next < first.end)
        open.push_back({first.next, first.end});
    if (first.end < total)
        open.push_back({first.end, total});
    uint64_t remaining = 0;
    for (const auto& range : open)
        remaining += range.size();
    const size_t parts = connections > 1 && remaining >= parallel_from ? connections : 1;
    const std::vector<byte_range> planned = plan_pieces(open, parts, smallest);
    size_t new_from = 0;
    // The first piece keeps its connection and only gets a new end. With next at 10, end 20 and
    // total 100, 10-20 and 20-100 are open; a plan starting at 10 reuses the piece, and the other
    // ranges become new ones.
    if (!first.done && !planned.empty() && planned.front().begin == first.next) {
        pieces_.front().end = planned.front().end;
        new_from = 1;
    }
    for (size_t i = new_from; i < planned.size(); ++i)
        add(planned[i]);
}

std::optional<piece_table::handed_over> piece_table::hand_over(id idle, uint64_t smallest) {
    std::vector<byte_range> open;
    std::vector<id> owners;
    // The list given to take_half_of_largest skips finished pieces and the idle one, so owners
    // maps its positions back to ids.
    for (id i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].done || i == idle)
            continue;
        open.push_back({pieces_[i].next, pieces_[i].end});
        owners.push_back(i);
    }
    const auto takeover = take_half_of_largest(open, smallest);
    if (!takeover)
        return std::nullopt;
    const id donor = owners[takeover->donor];
    // The donor is shortened before the taken part is added, so the two never overlap.
    pieces_[donor].end = takeover->donor_end;
    return handed_over{donor, add(takeover->taken)};
}

std::vector<byte_range> piece_table::take_unrecorded() {
    std::vector<byte_range> fresh;
    for (piece& p : pieces_) {
        // Moving recorded up to written means each byte is reported once; a second call with
        // nothing new written returns an empty list.
        if (p.written > p.recorded)
            fresh.push_back({p.recorded, p.written});
        p.recorded = std::max(p.recorded, p.written);
    }
    return fresh;
}

}  // namespace klipsa
