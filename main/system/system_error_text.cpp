#include "system/system_error_text.h"

#include <system_error>

namespace klipsa {

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace klipsa
