#pragma once

#include <string>

namespace klipsa {

class gui;

// Tells that a flow has ended when the main window is not the active one:
// the window asks for attention until it is active again, and a desktop
// notification shows the progress bar's last text with `about` (the address
// or the list) below it. Nothing happens while the window is in use.
void announce_end(const gui& app, const std::string& about);

}  // namespace klipsa
