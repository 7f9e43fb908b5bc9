#pragma once

#include "settings/configuration.h"

#include <gtk/gtk.h>

namespace klipsa {

class gui;
struct number_field;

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

    // The number fields take a whole number within their range; what they refuse stays as typed, and the window
    // says the range of the first field that holds such a text.
    gint number_input(GtkWidget* spin, gdouble* value) const;
    gboolean number_output(GtkWidget* spin) const;
    void show_number_problem() const;
    // The converter's command, extension and deleting count only while Convert is on.
    void show_converter_fields() const;

private:
    GtkWidget* widget(const char* name) const;
    const number_field* field_of(GtkWidget* spin) const;
    // The first number field whose text is no number within its range.
    const number_field* refused_field() const;

    const gui& window_;
    configuration& config_;
};

}  // namespace klipsa
