#pragma once

#include "stream/stream_plan.h"

#include <optional>
#include <string>
#include <string_view>

namespace klipsa {

// AES-128-CBC with PKCS#7 padding, as HLS encrypts its segments: the clear bytes, or nullopt when the key is not
// 16 bytes, the length is not whole blocks, or the padding is wrong (a wrong key or IV shows that way).
std::optional<std::string> aes128_cbc_decrypt(std::string_view data, std::string_view key, const aes_block& iv);

}  // namespace klipsa
