#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace klipsa::testing_support {

// Runs `work` on a thread with a mount namespace of its own in which `folder`
// is a fresh tmpfs of `bytes`; what is written there ends with the thread.
// Returns why that could not be done (`work` did not run then), or an empty text.
std::string with_small_disk(const std::string& folder, uint64_t bytes, const std::function<void()>& work);

// Inside `work`: gives the tmpfs at `folder` a new size. Returns why it could not, or an empty text.
std::string resize_small_disk(const std::string& folder, uint64_t bytes);

}  // namespace klipsa::testing_support
