/*
 * Runs the real gui inside the test process against a local server. The fixture's constructor
 * points HOME at a fresh folder and sets up the server's answers; start() then writes the settings
 * and creates the gui, and only after that can download() and open_list() work its widgets. From
 * then on each change of the progress bar's text is added to texts, which the tests compare with
 * what they expect. The free helpers wait while handling events, close windows, split captured
 * output and make a folder read-only.
 */
#include "gui_test_support.h"

#include "system/paths.h"
#include "read_only_mount.h"
#include "wait_with_events.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace klipsa::testing_support;

namespace gui_testing {

// The result of mkdir is not looked at, so a folder that is already there will do. If mounts are
// known to be impossible, that reason is taken over and no mount is tried.
read_only_folder::read_only_folder(const std::string& path) : path_(path) {
    mkdir(path_.c_str(), 0755);
    problem_ = mount_problem().empty() ? mount_read_only(path_) : mount_problem();
    if (!problem_.empty())
        return;
    // Set before the probe, so that the destructor unmounts the folder even when the probe finds
    // it writable.
    mounted_ = true;
    // Tries the mount out by creating a file, since success from the mount call alone does not
    // show that new files are refused.
    const std::string probe = path_ + "/can-i-write";
    if (std::FILE* file = std::fopen(probe.c_str(), "w")) {
        std::fclose(file);
        std::remove(probe.c_str());
        problem_ = "the read-only mount still takes new files";
    }
}

read_only_folder::~read_only_folder() {
    // MNT_DETACH takes the mount away at once even if something in it is still open.
    if (mounted_)
        umount2(path_.c_str(), MNT_DETACH);
}

// The condition is checked before the deadline, so one that already holds gives true even with no
// budget. The steady clock keeps changes of the system time out of the wait.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        klipsa::handle_pending_events();
        // The short sleep keeps the loop from taking a whole processor while it waits.
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void close_by_frame(GtkWidget* window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // Freeing the event also drops a reference to its window, so it gets one of its own; without
    // it the widget's window would lose a reference it still needs. The widget must be realized,
    // or there is no window to name.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Writes only the [general] section, so start() finds no [download] in it and applies its own
// download settings.
std::string settings_text(const std::string& folder, const std::string& convert, const std::string& convertcmd,
                          const std::string& extension, const std::string& delete_source) {
    return "[general]\nsave_videos_in = " + folder + "\nconvert = " + convert + "\nconvertcmd = " + convertcmd +
           "\nconvert_filename_extension = " + extension + "\ndelete_source_file_after_converting = " +
           delete_source + "\n\n";
}

// A newline at the end adds no empty last line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

void record_text(GObject* bar, GParamSpec*, gpointer texts) {
    const gchar* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar));
    // The bar may have no text, which is null and is recorded as an empty string.
    static_cast<std::vector<std::string>*>(texts)->push_back(text ? text : "");
}

}  // namespace

gui_test::gui_test() : start_dir_(klipsa::current_directory()) {
    setenv("HOME", home.path().c_str(), 1);
    fake::add_canned_services(server, server.address());
    fake::add_file_faults(server);
    add_video_routes(server);
}

// The handler gets its own copy of the map, so each call registers it anew with all the ids so
// far. With the query "size=5", the id "x" leads to /ranged/x?size=5, while an id not in the map
// leads to /files/ID.flv.
void gui_test::add_ranged_video(const std::string& id, const std::string& query) {
    ranged_videos_[id] = query;
    const std::string files = "http://" + server.address();
    server.on("/get_video", [videos = ranged_videos_, files](const fake::request& req, fake::reply_channel& channel) {
        const std::string wanted = req.param("video_id");
        const auto found = videos.find(wanted);
        const std::string location = found == videos.end() ? files + "/files/" + wanted + ".flv"
                                                           : files + "/ranged/" + wanted + "?" + found->second;
        channel.answer(303, "See Other", {{"Location", location}}, "");
    });
}

// The gui goes first, while the server and the folder are still there. Then the process returns to
// where it began, before the temporary HOME is destroyed with the members.
gui_test::~gui_test() {
    app.reset();
    [[maybe_unused]] const int back = chdir(start_dir_.c_str());
}

void gui_test::start(const std::string& settings) {
    if (!settings.empty())
        write_file(settings_file(), settings);
    klipsa::service_hosts hosts;
    hosts.video = server.address();
    hosts.resolver = server.address();
    klipsa::download_options download;
    // The first wait before a retry is only 20 ms, so tests of lost connections stay quick.
    download.first_retry_wait = std::chrono::milliseconds(20);
    app = std::make_unique<klipsa::gui>(std::string(KLIPSA_SOURCE_DIR) + "/xklipsa.glade", hosts, limits, download);
    // One retry: a server that stalls on purpose ends each case soon.
    if (settings.find("[download]") == std::string::npos)
        app->config.set_download_settings({1, 1});
    // Connected after the gui is made, so texts set while it is being built are not recorded.
    g_signal_connect(widget("dprogressbar"), "notify::text", G_CALLBACK(record_text), &texts);
}

void gui_test::download(const std::string& address) {
    gtk_entry_set_text(GTK_ENTRY(widget("entry_url")), address.c_str());
    click("mainDownload_button");
}

// A failed ASSERT leaves only this function, not the test that called it.
void gui_test::open_list(const std::string& path) {
    activate("menu_file_open");
    ASSERT_TRUE(visible("filechooserdialog"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget("filechooserdialog"));
    gtk_file_chooser_set_filename(chooser, path.c_str());
    // The chooser takes up a file name only while events are handled, so Open must wait until it
    // reports that very path.
    ASSERT_TRUE(pump_until([&] {
        const klipsa::gchar_ptr chosen(gtk_file_chooser_get_filename(chooser));
        return chosen && path == chosen.get();
    })) << "the chooser never selected " << path;
    click("fc_open_button");
}

void add_video_routes(fake::server& server) {
    // Writes the header by hand, so that a route can announce a length and then not keep to it.
    const auto head = [](size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    };
    server.on("/files/stall.flv", [head](const fake::request&, fake::reply_channel& channel) {
        if (channel.send(head(50000)))
            channel.stall(20s);
    });
    // Ends after 1000 of the 50000 bytes announced, which the client sees as a body cut short.
    server.on("/files/cut.flv", [head](const fake::request&, fake::reply_channel& channel) {
        if (channel.send(head(50000)))
            channel.send(fake::video_bytes(0, 1000));
    });
    server.on("/files/small.flv", [](const fake::request&, fake::reply_channel& channel) {
        fake::send_video(channel, 500, {{"Content-Length", "500"}});
    });
    // About a second for 64 KiB, so the flow has to wait for it.
    server.on("/files/slow.flv", [head](const fake::request&, fake::reply_channel& channel) {
        constexpr size_t piece = 4096;
        if (!channel.send(head(16 * piece)))
            return;
        // Sixteen pieces of 4096 bytes with 60 ms before each take about 0.96 s. The loop also
        // ends when the server is stopping, so shutting down need not wait for the rest.
        for (size_t sent = 0; sent < 16 * piece && !channel.stopping(); sent += piece) {
            std::this_thread::sleep_for(60ms);
            if (!channel.send(fake::video_bytes(sent, piece)))
                return;
        }
    });
    server.on("/files/missing.flv", fake::page("gone\n", 404, "Not Found"));
    server.on("/files/real.flv", [](const fake::request&, fake::reply_channel& channel) {
        channel.answer(200, "OK", {{"Content-Type", "video/x-flv"}}, real_flv());
    });
}

// The file is made on the first call and kept for the whole run. A failure is kept as well, as an
// empty text, so ffmpeg is not tried again. The bytes are read before the scratch folder goes
// away.
const std::string& real_flv() {
    static const std::string bytes = [] {
        temp_dir scratch;
        const std::string out = scratch.file("tone.flv");
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                                    "sine=frequency=440:duration=1 -c:a libmp3lame -f flv '" + out + "'";
        if (std::system(command.c_str()) != 0 || !file_exists(out))
            return std::string();
        return read_file(out);
    }();
    return bytes;
}

}  // namespace gui_testing
