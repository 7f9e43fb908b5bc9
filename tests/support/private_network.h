#pragma once

#include <functional>
#include <string>
#include <vector>

namespace klipsa::testing_support {

// Moves this process into a network and mount namespace of its own, with the
// loopback device up and a hosts file that maps `host_names` to 127.0.0.1.
// Call it first in main, before any thread starts. Returns an empty text on
// success, else why it could not be done (the tests that need it skip).
std::string enter_private_network(const std::vector<std::string>& host_names);

// Runs `work` on a thread of its own in a network namespace without any
// device up, where no name can be looked up and no server reached. Returns
// why that could not be done (`work` did not run then), or an empty text.
std::string without_network(const std::function<void()>& work);

}  // namespace klipsa::testing_support
