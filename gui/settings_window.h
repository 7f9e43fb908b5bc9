#pragma once

#include "settings/configuration.h"

#include <gtk/gtk.h>

namespace klipsa {

class gui;

// The settings window: its fields filled from the settings when it is shown,
// and stored back when it is closed with its button.
class settings_window {
public:
    settings_window(const gui& window, configuration& config) : window_(window), config_(config) {}
    void show();
    // With no folder chosen the download folder stays as it was; the window
    // stays open while the settings cannot be stored or the folder is not writable.
    void close();
    void hide();

private:
    GtkWidget* widget(const char* name) const;

    const gui& window_;
    configuration& config_;
};

}  // namespace klipsa
