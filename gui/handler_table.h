#pragma once

#include <glade/glade.h>

#include <string>
#include <vector>

namespace klipsa {

class gui;

// Handler names the table knows, in table order.
std::vector<std::string> handler_names();

// Connects every handler name of the table that `tree` uses to `owner`'s
// operation, choosing the variant that fits each signal. Returns one line
// per binding that no variant fits and per name the table does not know.
std::vector<std::string> connect_handlers(GladeXML* tree, gui* owner);

// Every handler name the interface description uses, once each.
std::vector<std::string> handler_names_in(GladeXML* tree);

}  // namespace klipsa
