#pragma once

#include "files/part_state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace klipsa {

// A boot id longer than this is not one.
constexpr size_t longest_boot_id = 64;

struct decoded_slot {
    part_state state;
    uint64_t sequence = 0;
    std::string boot_id;  // empty for a synced state
};

// The bytes of one state slot of a part file: a magic, a format version, a
// sequence number, the validator, the boot id of a state written without a
// sync, the total and the done ranges, closed by a CRC-32. Keeps at most the
// done ranges that fit in a slot, those nearest offset 0.
std::string encoded_slot(const part_state& state, uint64_t sequence, const std::string& boot_id);
// Accepts only a whole, undamaged slot that describes a body of `total` bytes.
std::optional<decoded_slot> decoded_slot_of(const std::string& slot, uint64_t total);

}  // namespace klipsa
