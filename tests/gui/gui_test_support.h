#pragma once

#include "gui.h"

#include "canned_services.h"
#include "fake_server.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gui_testing {

using namespace std::chrono_literals;

// The display of the Xvfb server the test program started, as ":N".
const std::string& display_name();

// Why the test program has no session bus of its own; empty when it has one.
const std::string& bus_problem();

// Why read-only bind mounts cannot be made here; empty when they can.
const std::string& mount_problem();

// A folder under `parent` that is read-only even for root (a read-only bind
// mount onto itself), unmounted again at the end.
class read_only_folder {
public:
    explicit read_only_folder(const std::string& path);
    ~read_only_folder();
    read_only_folder(const read_only_folder&) = delete;
    read_only_folder& operator=(const read_only_folder&) = delete;
    // Empty when the folder really refuses new files, else why not.
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string problem_;
};

// Handles toolkit events until `done` holds or `budget` has passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds budget = 10s);

// Sends a window the delete event its frame sends when it is closed.
void close_by_frame(GtkWidget* window);

std::string settings_text(const std::string& folder, const std::string& convert = "no",
                          const std::string& convertcmd = "ffmpeg -i %i -acodec mp3 -ab 128 %o",
                          const std::string& extension = ".mp3", const std::string& delete_source = "no");

std::vector<std::string> lines_of(const std::string& text);

// The progress bar's texts of the flows, untranslated.
namespace english {
inline const std::string fetching = "Fetching video information...";
inline const std::string downloading = "Downloading video...";
inline const std::string finished = "Download finished.";
inline const std::string stopped = "Download stopped";
inline const std::string list_start = "Downloading a list...";
}  // namespace english

// A gui with HOME in a fresh folder, the services on a local server, and a
// record of every text the progress bar shows.
class gui_test : public testing::Test {
protected:
    gui_test();
    ~gui_test() override;

    // Writes ~/.xklipsarc (unless `settings` is empty) and creates the gui.
    void start(const std::string& settings);
    void start() { start(settings_text(downloads())); }

    GtkWidget* widget(const char* name) const { return app->widget(name); }
    void click(const char* button) const { gtk_button_clicked(GTK_BUTTON(widget(button))); }
    void activate(const char* item) const { gtk_menu_item_activate(GTK_MENU_ITEM(widget(item))); }
    bool sensitive(const char* name) const { return gtk_widget_is_sensitive(widget(name)); }
    bool visible(const char* name) const { return gtk_widget_get_visible(widget(name)); }
    void download(const std::string& address);
    // Picks `path` in the list chooser opened from the File menu, then presses Open.
    void open_list(const std::string& path);

    std::string watch(const std::string& id) const { return "http://" + server.address() + "/watch?v=" + id; }
    // Makes watch(id) lead to the file server's /ranged/ID?QUERY (see canned_services.h).
    void add_ranged_video(const std::string& id, const std::string& query);
    std::string ranged_path(const std::string& id) const { return "/ranged/" + id; }
    double fraction() const { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget("dprogressbar"))); }
    std::string downloads() const { return home.file("downloads"); }
    std::string settings_file() const { return home.file(".xklipsarc"); }

    klipsa::testing_support::temp_dir home;
    fake::server server;
    // Taken by start().
    klipsa::time_limits limits = klipsa::testing_support::quick_limits();
    std::vector<std::string> texts;
    std::unique_ptr<klipsa::gui> app;

private:
    std::string start_dir_;
    std::map<std::string, std::string> ranged_videos_;
};

// A stalled, cut, small or slow video file, or a real FLV, behind watch ids of the same names.
void add_video_routes(fake::server& server);
// An FLV with one second of sound, made by ffmpeg; empty when ffmpeg cannot make one.
const std::string& real_flv();

}  // namespace gui_testing
