#pragma once

#include <cstdint>
#include <string>

namespace klipsa {

// A size as GLib writes it for the desktop: "12.3 MB", with a no-break space.
std::string desktop_size(uint64_t bytes);

}  // namespace klipsa
