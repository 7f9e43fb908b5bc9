#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace klipsa {

class gui;

// Handler names the table knows, in table order.
std::vector<std::string> handler_names();

// Connects every signal of `builder` to `owner`'s operation of the table
// that its handler names, choosing the variant that fits the signal. Returns
// one line per binding that no variant fits and per name the table does not
// know. A builder connects its signals once only.
std::vector<std::string> connect_handlers(GtkBuilder* builder, gui* owner);

// Every handler name that the signals of `builder` name, once each, leaving
// them unconnected: for a builder that connect_handlers will not see.
std::vector<std::string> handler_names_in(GtkBuilder* builder);

}  // namespace klipsa
