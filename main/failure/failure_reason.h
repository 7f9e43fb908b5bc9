#pragma once

#include "failure/failure.h"

#include <string>

namespace klipsa {

// Why a step failed, as a sentence for someone who is not reading the log:
// "The server answered 404 Not Found", "Could not reach www.youtube.com: host
// not found". In the user's language; empty for none.
std::string failure_reason(const failure_value& why);

}  // namespace klipsa
