#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace klipsa {

// Letters, digits, "_", "." and "-" stay; a blank becomes "+"; every other
// byte becomes "%" and two upper-case hex digits.
std::string form_encode(std::string_view value);

// "name=value&name=value", each value form-encoded, in the given order.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace klipsa
