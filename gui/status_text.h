#pragma once

#include <cstdint>
#include <string>

namespace klipsa {

// A size as GLib writes it for the desktop: "12.3 MB", with a no-break space and the decimal separator of the
// user's LC_NUMERIC ("12,3 MB" in German).
std::string desktop_size(uint64_t bytes);

}  // namespace klipsa
