#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace klipsa {

inline constexpr const char* text_domain = "xklipsa";

// Absolute path of `name` in the working directory when it exists there as the
// wanted kind (directory or regular file), else the path under the data folder.
std::string locate_resource(const std::string& name, bool directory);

// Chooses the catalog folder once and binds the domain to it. Later calls
// change nothing, so a changed working directory has no effect.
void setup_translation();
const std::string& catalog_dir();

using named_values = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Puts values into "%(name)s" placeholders. Inserted values are not scanned
// again, so a value holding "%(x)s" stays as it is.
std::string fill(std::string_view templ, named_values values);

}  // namespace klipsa

// The translation of a message id in the user's language, or the id itself.
const char* _(const char* msgid);
