#include "settings_window.h"

#include "gui.h"

#include "files/folder_probe.h"
#include "settings_lines.h"
#include "text/console.h"
#include "text/translation.h"

namespace klipsa {
namespace {

const char* const section = "general";

const char* yes_no(GtkWidget* check) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)) ? "yes" : "no"; }

// A number typed but not yet taken counts too.
int spin_value(GtkWidget* spin) {
    gtk_spin_button_update(GTK_SPIN_BUTTON(spin));
    return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin));
}

// The rate as the field shows it, in whole KiB per second; a rate of less than 1 KiB/s shows as 1, not as no limit.
int rate_field_value(uint64_t rate) {
    const uint64_t shown = (rate + rate_field_unit / 2) / rate_field_unit;
    return static_cast<int>(rate != 0 && shown == 0 ? 1 : shown);
}

// A field left as it was shown keeps the rate as the file holds it, even one that is no whole KiB.
uint64_t rate_from_field(GtkWidget* spin, uint64_t stored) {
    const int value = spin_value(spin);
    return value == rate_field_value(stored) ? stored : static_cast<uint64_t>(value) * rate_field_unit;
}

}  // namespace

GtkWidget* settings_window::widget(const char* name) const { return window_.widget(name); }

void settings_window::show() {
    GtkFileChooser* folder = GTK_FILE_CHOOSER(widget("sfcb"));
    gtk_file_chooser_set_local_only(folder, TRUE);
    gtk_file_chooser_set_show_hidden(folder, FALSE);
    // A pick left from a window closed by its frame would survive set_current_folder.
    gtk_file_chooser_unselect_all(folder);
    gtk_file_chooser_set_current_folder(folder, config_.get(section, "save_videos_in").c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget("convertbutton")), config_.get_bool(section, "convert"));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget("deletesourcefilebutton")),
                                 config_.get_bool(section, "delete_source_file_after_converting"));
    gtk_entry_set_text(GTK_ENTRY(widget("convertcmdentry")), config_.get(section, "convertcmd").c_str());
    gtk_entry_set_text(GTK_ENTRY(widget("fextension_entry")),
                       config_.get(section, "convert_filename_extension").c_str());
    settings_notices notices;
    const download_settings download = config_.get_download_settings(notices);
    print_settings_notices(notices);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("connections_spin")), download.connections);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("retries_spin")), download.retries);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("max_rate_spin")), rate_field_value(download.max_rate));
    gtk_widget_show(widget("settingswindow"));
}

// With no folder chosen the download folder stays as it was; the others are stored.
void settings_window::close() {
    const gchar_ptr chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget("sfcb"))));
    config_.set(section, "convert", yes_no(widget("convertbutton")));
    config_.set(section, "convertcmd", gtk_entry_get_text(GTK_ENTRY(widget("convertcmdentry"))));
    config_.set(section, "convert_filename_extension", gtk_entry_get_text(GTK_ENTRY(widget("fextension_entry"))));
    config_.set(section, "delete_source_file_after_converting", yes_no(widget("deletesourcefilebutton")));
    settings_notices notices;
    const uint64_t stored_rate = config_.get_download_settings(notices).max_rate;
    print_settings_notices(notices);
    config_.set_download_settings({spin_value(widget("connections_spin")), spin_value(widget("retries_spin")),
                                   rate_from_field(widget("max_rate_spin"), stored_rate)});
    if (!settings_written(config_.write_config()))
        return;
    if (chosen) {
        if (!folder_is_writable(chosen.get())) {
            print_line(_("Cannot write to video output folder. Choose another."));
            return;
        }
        config_.set(section, "save_videos_in", chosen.get());
        if (!settings_written(config_.write_config()))
            return;
    }
    hide();
}

void settings_window::hide() { gtk_widget_hide(widget("settingswindow")); }

}  // namespace klipsa
