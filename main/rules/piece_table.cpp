/*
 * Keeps the pieces of one download in a vector and shares their bytes out among connections. A
 * piece goes from add through hold and track to release, which makes it fetchable again, or to
 * finish. spread divides the work while there is a single piece, and hand_over later splits a
 * piece for a connection that has run dry. Ids are indexes into the vector, and pieces leave it
 * only through clear, so an id stays valid while the table grows.
 */
#include "rules/piece_table.h"

#include <algorithm>

namespace klipsa {

// Appending may move the whole vector, so a piece reference taken before this call must not be
// used after it; the id can be.
piece_table::id piece_table::add(byte_range range) {
    piece added;
    added.next = added.written = added.recorded = added.asked = range.begin;
    added.end = range.end;
    pieces_.push_back(added);
    return pieces_.size() - 1;
}

bool piece_table::all_done() const {
    // An empty table counts as all done, as all_of holds for no elements.
    return std::all_of(pieces_.begin(), pieces_.end(), [](const piece& p) { return p.done; });
}

bool piece_table::any_held() const {
    return std::any_of(pieces_.begin(), pieces_.end(), [](const piece& p) { return p.held; });
}

// The comparison keeps the unsigned subtraction from wrapping should next lie past end.
uint64_t piece_table::missing() const {
    uint64_t sum = 0;
    for (const piece& p : pieces_)
        sum += p.end > p.next ? p.end - p.next : 0;
    return sum;
}

uint64_t piece_table::unasked() const {
    uint64_t sum = 0;
    for (const piece& p : pieces_) {
        // While held, the bytes below asked belong to the running request. With next 100, asked
        // 300 and end 1000, a held piece has 700 free bytes and one without a holder 900.
        const uint64_t from = p.held ? std::max(p.asked, p.next) : p.next;
        sum += !p.done && p.end > from ? p.end - from : 0;
    }
    return sum;
}

void piece_table::track(id which, uint64_t next, uint64_t written, uint64_t asked) {
    piece& p = pieces_[which];
    p.next = next;
    p.written = std::max(p.written, written);
    p.asked = asked;
}

void piece_table::release(id which, uint64_t written) {
    piece& p = pieces_[which];
    p.held = false;
    p.written = std::max(p.written, written);
    // Bytes fetched but not written are lost with the holder: with next at 500 and written at 400,
    // fetching resumes at 400. written must be raised first, since both other offsets are taken
    // from it.
    p.next = p.asked = p.written;
}

void piece_table::finish(id which) {
    pieces_[which].held = false;
    pieces_[which].done = true;
}

void piece_table::spread(uint64_t total, size_t connections, uint64_t smallest, uint64_t parallel_from) {
    // Several pieces already (a resumed file with gaps) share the work as they stand.
    if (pieces_.size() != 1)
        return;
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
    std::vector<byte_range> planned = plan_pieces(open, parts, smallest);
    // The existing piece carries on only if the plan starts at its next byte. Otherwise its end
    // stays as it is and each planned range becomes a new piece.
    const bool goes_on = !first.done && !planned.empty() && planned.front().begin == first.next;
    // With asked at 600, a total of 1000 and four parts, the first piece keeps everything up to
    // 600 and the other three share [600, 1000).
    if (goes_on && first.held && planned.front().end < first.asked && first.asked < total) {
        // Its request already asks for more than an even share: the others share what it does not ask for.
        planned = plan_pieces({{first.asked, total}}, parts - 1, smallest);
        planned.insert(planned.begin(), byte_range{first.next, first.asked});
    }
    if (goes_on)
        pieces_.front().end = planned.front().end;
    // Range 0 already lives in the existing piece when that goes on, so adding it again would
    // fetch it twice.
    for (size_t i = goes_on ? 1 : 0; i < planned.size(); ++i)
        add(planned[i]);
}

std::optional<piece_table::handed_over> piece_table::hand_over(id idle, uint64_t smallest,
                                                               std::chrono::milliseconds cut_after,
                                                               uint64_t least_cut) {
    // Copied out now, because the add calls below may move the pieces.
    const double rate = pieces_[idle].rate;
    std::optional<id> freest;
    uint64_t most_free = 0;
    for (id i = 0; i < pieces_.size(); ++i) {
        const piece& p = pieces_[i];
        const uint64_t from = p.held ? std::max(p.asked, p.next) : p.next;
        if (!p.done && i != idle && p.end > from && p.end - from > most_free) {
            freest = i;
            most_free = p.end - from;
        }
    }
    if (freest) {
        const piece& p = pieces_[*freest];
        const uint64_t from = p.held ? std::max(p.asked, p.next) : p.next;
        // Half of what is missing, but never inside the running request. With next 0 and end 1000,
        // asked 300 gives a cut at 500, while asked 700 gives one at 700.
        const uint64_t middle = std::max(from, p.next + (p.end - p.next) / 2);
        // The floor of 1 keeps a smallest of 0 from producing an empty piece. A tail that is too
        // short falls through to the cutting of running requests.
        if (p.end - middle >= std::max<uint64_t>(smallest, 1)) {
            const byte_range taken{middle, p.end};
            pieces_[*freest].end = middle;
            const id added = add(taken);
            pieces_[added].rate = rate;
            return handed_over{*freest, added};
        }
    }
    // Nothing left to share but requests under way: only one with much still to come is worth cutting.
    std::vector<byte_range> open;
    std::vector<id> owners;
    for (id i = 0; i < pieces_.size(); ++i) {
        const piece& p = pieces_[i];
        if (p.done || i == idle || !p.held)
            continue;
        // asked can lie beyond end once an earlier hand-over has shortened the piece.
        const uint64_t asked_end = std::min(p.asked, p.end);
        const uint64_t to_come = asked_end > p.next ? asked_end - p.next : 0;
        // An unknown rate counts as slow. At 1,000,000 bytes per second, 3,000,000 bytes to come
        // take 3 s, which is slow for a cut_after of 2000 ms.
        const bool slow =
            p.rate <= 0 || static_cast<double>(to_come) / p.rate >= std::chrono::duration<double>(cut_after).count();
        // A request that is quick enough enters as an empty range, so it offers nothing to take,
        // and open and owners keep matching indexes.
        open.push_back({p.next, slow ? asked_end : p.next});
        owners.push_back(i);
    }
    const auto takeover = take_half_of_largest(open, least_cut);
    if (!takeover)
        return std::nullopt;
    const id donor = owners[takeover->donor];
    // Runs to the end of the piece and not just of the request, so an unasked tail moves along
    // too. It has to be built before the donor's end is lowered.
    const byte_range taken{takeover->donor_end, pieces_[donor].end};
    pieces_[donor].end = takeover->donor_end;
    const id added = add(taken);
    pieces_[added].rate = rate;
    return handed_over{donor, added};
}

// Each written byte is handed out once: with recorded 500 and written 700 this gives [500, 700),
// and the next call gives nothing for the piece until written grows.
std::vector<byte_range> piece_table::take_unrecorded() {
    std::vector<byte_range> fresh;
    for (piece& p : pieces_) {
        if (p.written > p.recorded)
            fresh.push_back({p.recorded, p.written});
        p.recorded = std::max(p.recorded, p.written);
    }
    return fresh;
}

}  // namespace klipsa
