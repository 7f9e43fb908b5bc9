#pragma once

#include <string>

namespace klipsa {

// Whether new files can be made in `folder`, tested with the probe file
// "klipsa_test.testfile".
bool folder_is_writable(const std::string& folder);

}  // namespace klipsa
