/*
 * Turns a part_state into the bytes of one slot and back. encoded_slot appends little-endian
 * fields with put and closes them with a checksum of all bytes before it; decoded_slot_of walks
 * the same layout with get and gives a state only if every check on the way holds. The layout is
 * written out in both functions, so a change to it has to be made in both, under a new
 * slot_version.
 */
#include "files/part_state_slot.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace klipsa {
namespace {

constexpr char slot_magic[8] = {'K', 'L', 'I', 'P', 'S', 'A', 'P', 'T'};
// Version 2 adds the boot id of a state written without a sync.
constexpr uint32_t slot_version = 2;
// magic, version, used length, sequence, total, kind and padding, validator length
constexpr size_t slot_header = 8 + 4 + 4 + 8 + 8 + 4 + 4;
// Begin and end of a range, 8 bytes each.
constexpr size_t range_bytes = 16;

// The table is filled once, on the first call, with the remainder of each byte value; after that
// each input byte costs one lookup.
uint32_t crc32(const char* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the machine's own order: the 32-bit value 0x0102 becomes 02 01 00
// 00.
template <typename T>
void put(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF));
}

// Undoes put. The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T get(const char* in) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return static_cast<T>(value);
}

}  // namespace

std::string encoded_slot(const part_state& state, uint64_t sequence, const std::string& boot_id) {
    // Everything but the ranges, with 4 bytes each for the boot id's length, the range count and
    // the CRC. It must not exceed part_slot_size, or the subtraction below wraps. With a validator
    // of 8192 bytes and a boot id of 64 it is 8308, which leaves room for 3576 ranges.
    const size_t fixed = slot_header + state.validator.size() + 4 + boot_id.size() + 4 + 4;
    const size_t ranges = std::min(state.done.size(), (part_slot_size - fixed) / range_bytes);
    std::string out(slot_magic, sizeof slot_magic);
    put<uint32_t>(out, slot_version);
    // The used length includes the closing CRC.
    put<uint32_t>(out, fixed + ranges * range_bytes);
    put<uint64_t>(out, sequence);
    put<uint64_t>(out, state.total);
    put<uint32_t>(out, static_cast<uint8_t>(state.kind));
    put<uint32_t>(out, state.validator.size());
    out += state.validator;
    put<uint32_t>(out, boot_id.size());
    out += boot_id;
    put<uint32_t>(out, ranges);
    for (size_t i = 0; i < ranges; ++i) {
        put<uint64_t>(out, state.done[i].begin);
        put<uint64_t>(out, state.done[i].end);
    }
    put<uint32_t>(out, crc32(out.data(), out.size()));
    return out;
}

std::optional<decoded_slot> decoded_slot_of(const std::string& slot, uint64_t total) {
    // The smallest slot is the header, a range count and a CRC, 48 bytes; with that many present,
    // the fixed offsets below can be read.
    if (slot.size() < slot_header + 8 || std::memcmp(slot.data(), slot_magic, sizeof slot_magic) != 0)
        return std::nullopt;
    const uint32_t version = get<uint32_t>(&slot[8]);
    const size_t used = get<uint32_t>(&slot[12]);
    // The used length is bounded before it serves to find the CRC. Bytes after it are ignored.
    if ((version != 1 && version != slot_version) || used < slot_header + 8 || used > slot.size() ||
        get<uint32_t>(&slot[used - 4]) != crc32(slot.data(), used - 4))
        return std::nullopt;
    decoded_slot out;
    out.sequence = get<uint64_t>(&slot[16]);
    out.state.total = get<uint64_t>(&slot[24]);
    const uint32_t kind = get<uint32_t>(&slot[32]);
    const size_t validator_size = get<uint32_t>(&slot[36]);
    if (out.state.total != total || kind > static_cast<uint8_t>(validator_kind::last_modified) ||
        validator_size > longest_part_validator || slot_header + validator_size + 8 > used)
        return std::nullopt;
    out.state.kind = static_cast<validator_kind>(kind);
    out.state.validator.assign(&slot[slot_header], validator_size);
    size_t count_at = slot_header + validator_size;
    // Version 1 has no boot id: the range count follows the validator directly.
    if (version == slot_version) {
        const size_t boot_size = get<uint32_t>(&slot[count_at]);
        if (boot_size > longest_boot_id || count_at + 4 + boot_size + 8 > used)
            return std::nullopt;
        out.boot_id.assign(&slot[count_at + 4], boot_size);
        count_at += 4 + boot_size;
    }
    const size_t ranges = get<uint32_t>(&slot[count_at]);
    // The count must explain the used length to the byte, which keeps the loop inside the slot.
    if (used != count_at + 4 + ranges * range_bytes + 4)
        return std::nullopt;
    for (size_t i = 0; i < ranges; ++i) {
        const char* at = &slot[count_at + 4 + i * range_bytes];
        const byte_range range{get<uint64_t>(at), get<uint64_t>(at + 8)};
        // Ranges must be sorted and merged, so a gap of at least one byte is required: after an
        // end of 100, a begin of 100 is refused and 101 accepted.
        const uint64_t after = out.state.done.empty() ? 0 : out.state.done.back().end + 1;
        if (range.empty() || range.begin < after || range.end > total)
            return std::nullopt;
        out.state.done.push_back(range);
    }
    return out;
}

}  // namespace klipsa
