#include "settings_window.h"

#include "gui.h"

#include "files/folder_probe.h"
#include "settings_lines.h"
#include "text/console.h"
#include "text/text_utils.h"
#include "text/translation.h"

#include <optional>
#include <string>

namespace klipsa {

// A number field and the whole numbers it takes; the words say so, translated where they are shown.
struct number_field {
    const char* spin;
    int lowest;
    int highest;
    const char* range_words;
};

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

const number_field number_fields[] = {
    {"connections_spin", connections_range.lowest, connections_range.highest,
     "Connections: a whole number from %(lowest)s to %(highest)s"},
    {"retries_spin", retries_range.lowest, retries_range.highest,
     "Retries: a whole number from %(lowest)s to %(highest)s"},
    {"max_rate_spin", 0, static_cast<int>(max_rate_range.highest / rate_field_unit),
     "Rate limit: a whole number of KiB/s from %(lowest)s to %(highest)s, 0 for none"},
};

// Set on a field whose text was refused, for the one output that follows: GTK+ would put the old value back.
const char* const keep_typed = "klipsa-keep-typed";

const char* const converter_fields[] = {"convertcmd_label", "convertcmdentry", "fextension_label", "fextension_entry",
                                        "deletesourcefilebutton"};

std::optional<int> number_in(const number_field& field, const char* text) {
    const std::optional<uint64_t> number = parse_decimal(trimmed(text));
    if (!number || *number < static_cast<uint64_t>(field.lowest) || *number > static_cast<uint64_t>(field.highest))
        return std::nullopt;
    return static_cast<int>(*number);
}

std::string range_text(const number_field& field) {
    return fill(_(field.range_words),
                {{"lowest", std::to_string(field.lowest)}, {"highest", std::to_string(field.highest)}});
}

}  // namespace

GtkWidget* settings_window::widget(const char* name) const { return window_.widget(name); }

const number_field* settings_window::field_of(GtkWidget* spin) const {
    for (const number_field& field : number_fields)
        if (widget(field.spin) == spin)
            return &field;
    return nullptr;
}

const number_field* settings_window::refused_field() const {
    for (const number_field& field : number_fields)
        if (!number_in(field, gtk_entry_get_text(GTK_ENTRY(widget(field.spin)))))
            return &field;
    return nullptr;
}

gint settings_window::number_input(GtkWidget* spin, gdouble* value) const {
    const number_field* field = field_of(spin);
    if (!field)
        return FALSE;
    const std::optional<int> number = number_in(*field, gtk_entry_get_text(GTK_ENTRY(spin)));
    if (!number) {
        g_object_set_data(G_OBJECT(spin), keep_typed, GINT_TO_POINTER(1));
        return GTK_INPUT_ERROR;
    }
    *value = *number;
    return TRUE;
}

gboolean settings_window::number_output(GtkWidget* spin) const {
    if (!g_object_get_data(G_OBJECT(spin), keep_typed))
        return FALSE;
    g_object_set_data(G_OBJECT(spin), keep_typed, nullptr);
    return TRUE;
}

void settings_window::show_number_problem() const {
    GtkWidget* label = widget("settings_problem_label");
    const number_field* refused = refused_field();
    gtk_label_set_text(GTK_LABEL(label), refused ? range_text(*refused).c_str() : "");
    gtk_widget_set_visible(label, refused != nullptr);
}

void settings_window::show_converter_fields() const {
    const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("convertbutton")));
    for (const char* name : converter_fields)
        gtk_widget_set_sensitive(widget(name), on);
}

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
    for (const number_field& field : number_fields)
        g_object_set_data(G_OBJECT(widget(field.spin)), keep_typed, nullptr);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("connections_spin")), download.connections);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("retries_spin")), download.retries);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("max_rate_spin")), rate_field_value(download.max_rate));
    show_converter_fields();
    show_number_problem();
    gtk_widget_show(widget("settingswindow"));
}

// With no folder chosen the download folder stays as it was; the others are stored. A number out of its range
// stores nothing: the window stays open with the range said and the field to mend in focus.
void settings_window::close() {
    if (const number_field* refused = refused_field()) {
        show_number_problem();
        gtk_widget_grab_focus(widget(refused->spin));
        return;
    }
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
