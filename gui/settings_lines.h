#pragma once

#include "settings/settings_notice.h"

#include <optional>

namespace klipsa {

// What the settings had to say, one line each on standard output.
void print_settings_notices(const settings_notices& notices);
// Prints the reason a write gave, if any; true when the settings were written.
bool settings_written(const std::optional<settings_notice>& problem);

}  // namespace klipsa
