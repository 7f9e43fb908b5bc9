/*
 * Loads the interface, checks the settings and the download folder at start-up, and carries out
 * what the widgets' signals ask for. A single address and each entry of a list end in run_video,
 * which runs a pipeline to its end before the signal handler returns. The handlers share
 * flow_running and stop_asked: Stop and closing only raise stop_asked, and the running flow acts
 * on it. The settings handlers make a short-lived settings_window for each call.
 */
#include "gui.h"

#include "files/folder_probe.h"
#include "text/console.h"
#include "handler_table.h"
#include "list_download.h"
#include "settings_lines.h"
#include "settings_window.h"
#include "shown_text.h"
#include "system/paths.h"
#include "system/service_config.h"
#include "system/system_error_text.h"
#include "text/translation.h"
#include "desktop_notice.h"
#include "window_choices.h"
#include "window_view.h"
#include "window_wait.h"

#include <libintl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace klipsa {
namespace {

struct gerror_free {
    void operator()(GError* error) const { g_error_free(error); }
};

builder_ptr load_interface(const std::string& gladefile) {
    builder_ptr builder(gtk_builder_new());
    // The widgets take UTF-8 whatever the locale's own character set.
    bind_textdomain_codeset(text_domain, "UTF-8");
    // Must be set before the file is read, because the builder translates the strings while it
    // parses.
    gtk_builder_set_translation_domain(builder.get(), text_domain);
    GError* raw = nullptr;
    const bool loaded = gtk_builder_add_from_file(builder.get(), gladefile.c_str(), &raw) != 0;
    // Takes over the error so that it is freed on the throwing path too; a null pointer never
    // reaches the deleter.
    const std::unique_ptr<GError, gerror_free> error(raw);
    if (!loaded)
        throw startup_failure(fill(_("Could not open %(gladefile)s"), {{"gladefile", gladefile}}));
    return builder;
}

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as none.
bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The initialisers run in the order of the fields, so wTree is loaded before its signals are
// connected. At that point config and the fields after it do not exist yet: connect_handlers only
// stores `this` with the signals, and no signal may be emitted before those fields are made.
gui::gui(const std::string& gladefile, service_hosts hosts, time_limits limits, download_options download)
    : hosts_(std::move(hosts)),
      limits_(limits),
      download_(std::move(download)),
      wTree(load_interface(gladefile)),
      handler_problems_(connect_handlers(wTree.get(), this)) {
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(widget("aboutdialog")), build::version);
    print_settings_notices(config.creation_notices());
    print_settings_notices(config.readconfig());
    listdownloading = false;
    const std::string folder = config.get("general", "save_videos_in");
    // mkdir makes the last part of the path only, so a missing parent folder ends the start-up
    // here. The mode is narrowed by the process's umask.
    if (!is_directory(folder) && mkdir(folder.c_str(), 0777) != 0)
        throw startup_failure(fill(_("Could not create the directory where the videos shall be saved in (specified "
                                     "in %(configfile)s)! Check permissions."),
                                   {{"configfile", config.configfilename}}));
    if (!folder_is_writable(folder))
        throw startup_failure(fill(_("Cannot write to video output directoy! Check permissions or change the "
                                     "directory in %(configfile)s"),
                                   {{"configfile", config.configfilename}}));
}

// The builder's references go with it, but the toplevel windows are GTK's own until destroyed.
gui::~gui() {
    // The builder is a member and still holds its references while this body runs, so destroying
    // one window leaves the other collected pointers valid. The list from the builder has borrowed
    // objects: only its links are freed.
    std::vector<GtkWidget*> toplevels;
    GSList* all = gtk_builder_get_objects(wTree.get());
    for (GSList* item = all; item; item = item->next)
        if (GTK_IS_WIDGET(item->data) && gtk_widget_is_toplevel(GTK_WIDGET(item->data)))
            toplevels.push_back(GTK_WIDGET(item->data));
    g_slist_free(all);
    for (GtkWidget* window : toplevels)
        gtk_widget_destroy(window);
}

// Gives null for a name the interface lacks and for an object that is no widget, such as an
// adjustment.
GtkWidget* gui::widget(const char* name) const {
    GObject* object = gtk_builder_get_object(wTree.get(), name);
    return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

void gui::show_text(const std::string& text) const {
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(widget("dprogressbar")), text.c_str());
}

// GTK takes fractions from 0 to 1, so 1.02 is shown as a full bar.
void gui::show_fraction(double fraction) const {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget("dprogressbar")), fraction > 1.0 ? 1.0 : fraction);
}

// Starting clears a stop left from the previous flow, so the call with true must come before the
// flow first looks at stop_asked. The call with false must come after the results are recorded,
// because the Retry and Open Folder buttons are set from entries and saved_folder as they are at
// that moment.
void gui::set_running(bool flow_runs) {
    flow_running = flow_runs;
    if (flow_runs)
        stop_asked = false;
    gtk_widget_set_sensitive(widget("mainDownload_button"), !flow_runs);
    gtk_widget_set_sensitive(widget("mainClose_button"), !flow_runs);
    gtk_widget_set_sensitive(widget("mainStop_button"), flow_runs);
    gtk_widget_set_sensitive(widget("listRetry_button"), !flow_runs && entries.any_failed());
    gtk_widget_set_sensitive(widget("mainOpenFolder_button"), !saved_folder.empty());
    if (!flow_runs)
        show_video_title("");
}

void gui::show_video_title(const std::string& title) const {
    GtkWindow* window = GTK_WINDOW(widget("mainwindow"));
    if (title.empty())
        gtk_window_set_title(window, "xklipsa");
    else
        gtk_window_set_title(window, fill(_("%(title)s - xklipsa"), {{"title", shown_text(title, 120)}}).c_str());
}

void gui::list_retry_clicked(GtkWidget*) {
    if (!listdownloading && !flow_running && entries.any_failed())
        list_download(*this).run_again();
}

// xdg-open hands the folder to whichever file manager the desktop names; no shell reads the path.
void gui::open_folder_clicked(GtkWidget*) {
    if (saved_folder.empty())
        return;
    const gchar_ptr program(g_find_program_in_path("xdg-open"));
    if (!program) {
        show_folder_problem(fill(_("Cannot open the folder: %(program)s is not installed (package xdg-utils)"),
                                 {{"program", "xdg-open"}}));
        return;
    }
    // The argument array takes writable strings and ends with a null, so a local copy is passed
    // and not the field.
    std::string folder = saved_folder;
    gchar* argv[] = {program.get(), folder.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        show_folder_problem(fill(_("Cannot open the folder: %(reason)s"), {{"reason", error->message}}));
        g_error_free(error);
    }
}

void gui::show_folder_problem(const std::string& line) {
    print_line(line);
    gtk_label_set_text(GTK_LABEL(widget("dstatus_label")), line.c_str());
}

void gui::stop_clicked(GtkWidget*) {
    if (flow_running)
        stop_asked = true;
}

// Returns true so that the main window stays until the main loop has ended,
// even while a flow still uses its widgets: the loop ends only once the
// flow's handler has returned, which the stop makes soon.
gboolean gui::closedSomehow(GtkWidget*, GdkEvent*) {
    if (flow_running)
        stop_asked = true;
    gtk_main_quit();
    return TRUE;
}

gboolean gui::menu_help_info_clicked(GtkWidget*, GdkEvent*) {
    gtk_widget_show(widget("aboutdialog"));
    return TRUE;
}

// TRUE keeps GTK from going on to destroy the dialog, so the same widget can be shown again later.
gboolean gui::on_aboutdialog_delete(GtkWidget*, GdkEvent*) {
    gtk_widget_hide(widget("aboutdialog"));
    return TRUE;
}

void gui::menu_file_settings_clicked(GtkWidget*) { settings_window(*this, config).show(); }

void gui::swindow_close_clicked(GtkWidget*) { settings_window(*this, config).close(); }

gint gui::settings_spin_input(GtkWidget* spin, gdouble* value) {
    return settings_window(*this, config).number_input(spin, value);
}

gboolean gui::settings_spin_output(GtkWidget* spin) { return settings_window(*this, config).number_output(spin); }

void gui::settings_spin_changed(GtkWidget*) { settings_window(*this, config).show_number_problem(); }

void gui::convertbutton_toggled(GtkWidget*) { settings_window(*this, config).show_converter_fields(); }

gboolean gui::on_swindow_delete(GtkWidget*, GdkEvent*) {
    settings_window(*this, config).hide();
    return TRUE;
}

void gui::menu_file_open_clicked(GtkWidget*) {
    GtkWidget* chooser = widget("filechooserdialog");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), home_directory().c_str());
    gtk_widget_show(chooser);
}

void gui::fc_open_clicked(GtkWidget*) {
    if (!listdownloading)
        download_list();
}

void gui::fc_cancel_clicked(GtkWidget*) { gtk_widget_hide(widget("filechooserdialog")); }

gboolean gui::on_filechooserdialog_delete(GtkWidget*, GdkEvent*) {
    gtk_widget_hide(widget("filechooserdialog"));
    return TRUE;
}

void gui::download_list() { list_download(*this).run(); }

// Both early exits, for the folder and for an empty address, come before set_running(true), so
// they leave the buttons as they were and announce nothing.
gboolean gui::download_single(GtkWidget*, GdkEvent*) {
    const std::string url = gtk_entry_get_text(GTK_ENTRY(widget("entry_url")));
    const std::string folder = config.get("general", "save_videos_in");
    if (!enter_download_folder(folder))
        return TRUE;
    show_fraction(0);
    show_text(_("Fetching video information..."));
    if (url.empty()) {
        show_text(_("No URL specified"));
        return TRUE;
    }
    print_line("----");
    print_line(fill(_("Trying to download %(url)s"), {{"url", url}}));
    show_fraction(0);
    set_running(true);
    if (run_video(url, flow_kind::single, 1, folder) == video_end::stopped) {
        print_line(_("Download stopped"));
        show_text(_("Download stopped"));
    }
    set_running(false);
    // Follows the last show_text, since the notification takes its summary from the progress bar.
    announce_end(*this, url);
    print_line("----");
    return TRUE;
}

// Changes the working directory of the whole process, so relative file names used afterwards
// resolve in this folder.
bool gui::enter_download_folder(const std::string& folder) {
    if (chdir(folder.c_str()) == 0)
        return true;
    print_line(fill(_("Cannot change to the download folder %(folder)s: %(reason)s"),
                    {{"folder", folder}, {"reason", error_text(errno)}}));
    show_text(_("The download folder is not available"));
    return false;
}

// The view, wait and choices are made before the pipeline and destroyed after it, so they are
// there for the whole run. stop_asked goes along with them, which is how a click on Stop during
// the run reaches the pipeline.
video_end gui::run_video(const std::string& url, flow_kind kind, int number, const std::string& folder, int row) {
    window_view view(*this, kind, number, row);
    window_wait wait(kind);
    window_choices choices(config, download_);
    video_pipeline pipeline({view, wait, choices, stop_asked, hosts_, limits_, folder, true});
    return pipeline.run(url);
}

}  // namespace klipsa
