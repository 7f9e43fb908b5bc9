#pragma once

#include "settings/configuration.h"
#include "settings/download_options.h"
#include "resolve/resolver.h"
#include "http/time_limits.h"
#include "list_entries.h"
#include "video_pipeline.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace klipsa {

struct gobject_unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using builder_ptr = std::unique_ptr<GtkBuilder, gobject_unref>;

struct gfree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using gchar_ptr = std::unique_ptr<gchar, gfree>;

// A start-up check that failed; what() is the one line to print before exiting with 1.
class startup_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class flow_kind { single, list };

// The graphical program: the loaded interface description, the settings and
// the handlers behind the widgets.
class gui {
public:
    // `download` sets the waits of a download; its connections and retries come
    // from the settings at each download.
    explicit gui(const std::string& gladefile, service_hosts hosts = {}, time_limits limits = {},
                 download_options download = {});
    ~gui();
    gui(const gui&) = delete;
    gui& operator=(const gui&) = delete;

    GtkWidget* widget(const char* name) const;
    // Handler bindings of the interface description that could not be made.
    const std::vector<std::string>& handler_problems() const { return handler_problems_; }

    // Ends a running flow as Stop does, then the main loop.
    gboolean closedSomehow(GtkWidget* widget, GdkEvent* event);
    gboolean download_single(GtkWidget* widget, GdkEvent* event);
    // Ends the step under way; a list ends after its current entry.
    void stop_clicked(GtkWidget* widget);
    gboolean menu_help_info_clicked(GtkWidget* widget, GdkEvent* event);
    gboolean on_aboutdialog_delete(GtkWidget* widget, GdkEvent* event);
    void menu_file_open_clicked(GtkWidget* widget);
    void fc_open_clicked(GtkWidget* widget);
    void fc_cancel_clicked(GtkWidget* widget);
    gboolean on_filechooserdialog_delete(GtkWidget* widget, GdkEvent* event);
    void menu_file_settings_clicked(GtkWidget* widget);
    gboolean on_swindow_delete(GtkWidget* widget, GdkEvent* event);
    void swindow_close_clicked(GtkWidget* widget);
    // Runs the entries of the last list that failed or were stopped again.
    void list_retry_clicked(GtkWidget* widget);
    // Shows the folder of the last saved file in the desktop's file manager.
    void open_folder_clicked(GtkWidget* widget);
    // The settings window's number fields: the number a text stands for, a refused text kept as typed, and the
    // range said while a field is out of it.
    gint settings_spin_input(GtkWidget* spin, gdouble* value);
    gboolean settings_spin_output(GtkWidget* spin);
    void settings_spin_changed(GtkWidget* spin);
    void convertbutton_toggled(GtkWidget* button);

    void download_list();

private:
    friend class window_view;
    friend class list_download;
    // One video through the core's pipeline, with the window as its view.
    // `row` is the video's row in the list under the bar, or -1.
    video_end run_video(const std::string& url, flow_kind kind, int number, const std::string& folder, int row = -1);
    bool enter_download_folder(const std::string& folder);
    void show_text(const std::string& text) const;
    void show_fraction(double fraction) const;
    // Download and Close are for when no flow runs, Stop for while one does.
    void set_running(bool flow_runs);
    // The video under way in the window's title; none for an empty one.
    void show_video_title(const std::string& title) const;
    void show_folder_problem(const std::string& line);

public:
    // The fields, in the order of start-up: the interface and its handler
    // bindings before the settings are read. Those ending in "_" are fixed
    // once made and read through the members above.
    const service_hosts hosts_;
    const time_limits limits_;
    const download_options download_;
    builder_ptr wTree;
    const std::vector<std::string> handler_problems_;
    configuration config;
    // The rows of the list under the bar.
    list_entries entries{*this};
    // Where the last saved file went; empty until one is saved.
    std::string saved_folder;
    bool listdownloading = false;
    bool flow_running = false;
    // Set by Stop or by quitting while a flow runs; each flow passes it on to its workers.
    std::atomic<bool> stop_asked{false};
};

}  // namespace klipsa
