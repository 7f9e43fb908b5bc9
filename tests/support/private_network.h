#pragma once

#include <string>
#include <vector>

namespace klipsa::testing_support {

// Moves this process into a network and mount namespace of its own, with the
// loopback device up and a hosts file that maps `host_names` to 127.0.0.1.
// Call it first in main, before any thread starts. Returns an empty text on
// success, else why it could not be done (the tests that need it skip).
std::string enter_private_network(const std::vector<std::string>& host_names);

}  // namespace klipsa::testing_support
