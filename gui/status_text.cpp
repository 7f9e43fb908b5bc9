/*
 * Formats a size through GLib, whose string is freed once copied.
 */
#include "status_text.h"

#include "gui.h"

namespace klipsa {

std::string desktop_size(uint64_t bytes) { return gchar_ptr(g_format_size(bytes)).get(); }

}  // namespace klipsa
