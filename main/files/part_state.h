#pragma once

#include "rules/byte_ranges.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace klipsa {

// Bytes of each of the part file's two state slots.
inline constexpr size_t part_slot_size = 64 * 1024;
// A longer validator is not kept: the state then has none.
inline constexpr size_t longest_part_validator = 8 * 1024;

enum class validator_kind : uint8_t { none, etag, last_modified };

struct part_state {
    validator_kind kind = validator_kind::none;
    std::string validator;  // the header value as the server sent it
    uint64_t total = 0;
    std::vector<byte_range> done;  // merged
    bool operator==(const part_state& other) const {
        return kind == other.kind && validator == other.validator && total == other.total && done == other.done;
    }
};

}  // namespace klipsa
