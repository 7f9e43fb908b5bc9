// The part file's state slots on arbitrary bytes. The first byte picks the total the slot must describe and
// whether its checksum is mended first, so the fuzzer reaches past the CRC into the fields behind it.
#include "files/part_state_slot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

uint32_t crc32(const char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

uint64_t little_endian(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klipsa;
    if (size < 1)
        return 0;
    const bool mend = (data[0] & 1) != 0;
    std::string slot(reinterpret_cast<const char*>(data + 1), size - 1);
    // The total the slot itself names, or another one, so both a match and a mismatch are tried.
    uint64_t total = slot.size() >= 32 ? little_endian(slot, 24, 8) : 0;
    if (data[0] & 2)
        total ^= 1;
    if (mend && slot.size() >= 16) {
        const uint64_t used = little_endian(slot, 12, 4);
        if (used >= 4 && used <= slot.size()) {
            const uint32_t crc = crc32(slot.data(), used - 4);
            for (size_t i = 0; i < 4; ++i)
                slot[used - 4 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
        }
    }
    const auto decoded = decoded_slot_of(slot, total);
    if (!decoded)
        return 0;
    const part_state& state = decoded->state;
    if (state.total != total || state.validator.size() > longest_part_validator ||
        decoded->boot_id.size() > longest_boot_id)
        std::abort();
    uint64_t after = 0;
    for (const byte_range& range : state.done) {
        // Merged, in order, inside the file: what a later run trusts as written.
        if (range.empty() || range.begin < after || range.end > total)
            std::abort();
        after = range.end + 1;
    }
    const std::string again = encoded_slot(state, decoded->sequence, decoded->boot_id);
    if (again.size() > part_slot_size)
        std::abort();
    const auto reread = decoded_slot_of(again, total);
    if (!reread || !(reread->state == state) || reread->sequence != decoded->sequence ||
        reread->boot_id != decoded->boot_id)
        std::abort();
    return 0;
}
