/*
 * Interrupts running flows at a chosen moment, by Stop or by quitting the program, and checks what
 * the window, log, server and folder show afterwards. A test arms a condition and an act with
 * stop_when or act_when, then starts the flow inside run_and_check. A 20 ms timer, served by the
 * main loop while the flow runs, tests the condition and performs the act once. The timer and the
 * fixture share a pending_act, which holds the moment and the button states for the checks. Arming
 * needs start() first, because it takes the app's pointer.
 */
#include "gui_test_support.h"

#include "download_support.h"

#include <re2/re2.h>

#include <algorithm>

using namespace gui_testing;
using namespace gui_testing::english;
using namespace klipsa::testing_support;

namespace {

// 300000 bytes at 100000 a second: a few seconds to catch it part-way.
const char* const capped = "size=300000&rate=100000";

using clock_type = std::chrono::steady_clock;

// Once `when` holds, from within the running flow, does `act` (a press of
// Stop or a way of quitting) and notes the moment and the buttons' state.
struct pending_act {
    klipsa::gui* app;
    std::function<bool()> when;
    std::function<void()> act;
    bool done = false;
    clock_type::time_point at{};
    // This and the next default are the values that fail the checks, so they pass only if the
    // callback really read the buttons.
    bool stop_sensitive = false;
    bool others_sensitive = true;
};

// Timer callback: TRUE keeps the timer for another look, FALSE makes GLib remove it once the act
// is done.
gboolean act_when_ready(gpointer data) {
    auto* pending = static_cast<pending_act*>(data);
    if (pending->done || !pending->when())
        return TRUE;
    pending->done = true;
    // The buttons are read before the act, since the act itself may change them.
    pending->stop_sensitive = gtk_widget_is_sensitive(pending->app->widget("mainStop_button"));
    pending->others_sensitive = gtk_widget_is_sensitive(pending->app->widget("mainDownload_button")) ||
                                gtk_widget_is_sensitive(pending->app->widget("mainClose_button"));
    // Taken before the act, so the time spent inside it counts towards the one second allowed.
    pending->at = clock_type::now();
    pending->act();
    return FALSE;
}

class StopFlow : public gui_test {
protected:
    // Runs before the members are destroyed, so a timer whose id is still held is removed while
    // the pending_act it points to exists.
    ~StopFlow() override {
        if (timer_)
            g_source_remove(timer_);
    }

    // Arranges for Stop to be pressed once `when` holds.
    void stop_when(std::function<bool()> when) {
        act_when(std::move(when), [this] { click("mainStop_button"); });
    }
    void act_when(std::function<bool()> when, std::function<void()> act) {
        // Lives on the heap because the timer keeps its address. The members not named here keep
        // their defaults.
        pending_ = std::make_unique<pending_act>(pending_act{app.get(), std::move(when), std::move(act)});
        timer_ = g_timeout_add(20, act_when_ready, pending_.get());
    }
    // Runs `flow` (which returns when the flow's handler does), and checks that
    // the act came while only Stop was usable, and that the flow ended within
    // a second of it with Download and Close usable again.
    std::string run_and_check(const std::function<void()>& flow) {
        const std::string out = printed(flow);
        const auto ended = clock_type::now();
        timer_ = 0;
        // If the condition never held, there is no moment to measure from, so the checks on the
        // act are skipped and this one reports the reason.
        EXPECT_TRUE(pending_->done) << "the flow ended before the moment came";
        if (pending_->done) {
            EXPECT_TRUE(pending_->stop_sensitive);
            EXPECT_FALSE(pending_->others_sensitive);
            EXPECT_LT(ended - pending_->at, 1s) << "from the act to the end of the flow";
        }
        EXPECT_TRUE(sensitive("mainDownload_button"));
        EXPECT_TRUE(sensitive("mainClose_button"));
        EXPECT_FALSE(sensitive("mainStop_button"));
        return out;
    }
    // The line under the bar after a stop that kept part of the 300 kB video.
    testing::AssertionResult tells_what_is_kept() const {
        if (RE2::FullMatch(status_line(), R"([0-9.]+\x{a0}kB of 300\.0\x{a0}kB kept; Download continues it)"))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << '"' << status_line() << '"';
    }
    std::string saved(const std::string& name) const { return downloads() + "/" + name; }
    bool asked_for(const std::string& path) const {
        // Kept in a local so that both iterators below belong to the same list.
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const fake::request& r) { return r.path() == path; });
    }
    // Builds the full log expected of one stopped video: the opening lines, then middle, then the
    // stop message and the closing rule. An empty middle means the stop came before a file was
    // named.
    std::vector<std::string> single_log(const std::string& address, std::vector<std::string> middle) const {
        std::vector<std::string> lines{"----", "Trying to download " + address};
        lines.insert(lines.end(), middle.begin(), middle.end());
        lines.push_back(stopped);
        lines.push_back("----");
        return lines;
    }

private:
    std::unique_ptr<pending_act> pending_;
    guint timer_ = 0;
};

TEST_F(StopFlow, IsOnlyUsableWhileAFlowRuns) {
    start();
    EXPECT_FALSE(sensitive("mainStop_button"));
    // Pressed while nothing runs it must not stop the next flow.
    click("mainStop_button");
    download(watch("abc123"));
    EXPECT_EQ(texts.back(), finished);
    EXPECT_FALSE(sensitive("mainStop_button"));
}

TEST_F(StopFlow, DuringTheResolutionAbandonsASilentServer) {
    // Both limits are far above the one second that run_and_check allows, so a timeout cannot end
    // the flow in place of the stop.
    limits.stall = 30s;
    limits.exchange = 30s;
    server.on("/watch", [](const fake::request&, fake::reply_channel& channel) { channel.stall(30s); });
    start();
    // Once the server has the page request, the flow is waiting for an answer that does not come.
    stop_when([&] { return asked_for("/watch"); });
    const std::string address = watch("abc123");
    const std::string out = run_and_check([&] { download(address); });
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, stopped}));
    EXPECT_EQ(lines_of(out), single_log(address, {}));
    EXPECT_TRUE(folder_entries(downloads()).empty());
    EXPECT_EQ(status_line(), "") << "nothing was kept";
}

TEST_F(StopFlow, DuringTheDownloadKeepsThePartFile) {
    add_ranged_video("capped", capped);
    start();
    // A fraction above zero means that bytes have arrived, so there is something to keep.
    stop_when([&] { return fraction() > 0; });
    const std::string address = watch("capped");
    const std::string out = run_and_check([&] { download(address); });
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, stopped}));
    // The log counts in units of 1024 and cuts off the rest: 300000 / 1024 = 292.9 gives 292 KB.
    // The line under the bar counts in thousands and says 300.0 kB for the same file.
    EXPECT_EQ(lines_of(out), single_log(address, {"Saving file as \"" + saved("Test video.flv") + "\"...",
                                                  "Filesize: 292 KB"}));
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv.part"});
    EXPECT_TRUE(tells_what_is_kept());
}

TEST_F(StopFlow, ASecondDownloadContinuesThePartFile) {
    add_ranged_video("resumed", capped);
    start();
    // More than a tenth, about 30000 bytes, so the part is large enough for the second download to
    // have something to continue.
    stop_when([&] { return fraction() > 0.1; });
    run_and_check([&] { download(watch("resumed")); });
    ASSERT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv.part"});
    EXPECT_TRUE(tells_what_is_kept());
    // Marks where the second download's requests begin; the loop below starts there and leaves out
    // those of the first.
    const size_t first_requests = server.requests().size();

    // Without this the texts of the stopped run would stand in front of the ones compared next.
    texts.clear();
    download(watch("resumed"));
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, finished}));
    EXPECT_TRUE(holds_video(saved("Test video.flv"), 300000));
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
    EXPECT_EQ(status_line(), "Saved as Test video.flv in " + downloads());
    std::vector<fake::request> file_requests;
    const auto requests = server.requests();
    for (size_t i = first_requests; i < requests.size(); ++i)
        if (requests[i].path() == ranged_path("resumed"))
            file_requests.push_back(requests[i]);
    ASSERT_EQ(file_requests.size(), 1u);
    const std::string range = file_requests[0].header("Range");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
    EXPECT_NE(range, "bytes=0-") << "the part's bytes are asked for again";
    // If-Range carries the entity tag of the stored part: a server sends the rest only if the file
    // still has that tag, and otherwise the whole file, so two versions are not mixed.
    EXPECT_EQ(file_requests[0].header("If-Range"), "\"resumed-v1-300000\"");
}

TEST_F(StopFlow, DuringTheConversionKeepsTheVideo) {
    const std::string script = home.file("convert.sh");
    // Writes a partial output to its second argument and then hangs. With exec, sleep takes the
    // shell's place, so ending that process leaves no child asleep behind it.
    write_file(script, "echo partial > \"$2\"\nexec sleep 30\n");
    start(settings_text(downloads(), "yes", "sh " + script + " %i %o", ".mp3", "yes"));
    // Waits for the output file as well as the text, so that there is a partial MP3 to clear away
    // when the stop comes.
    stop_when([&] { return texts.back() == "Converting file" && file_exists(saved("Test video.mp3")); });
    const std::string address = watch("abc123");
    const std::string out = run_and_check([&] { download(address); });
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, finished, "Converting file", stopped}));
    EXPECT_EQ(lines_of(out), single_log(address, {"Saving file as \"" + saved("Test video.flv") + "\"...",
                                                  "Filesize: 300 KB",
                                                  "The conversion was stopped; " + saved("Test video.flv") +
                                                      " was kept"}));
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
    // The video is 300 * 1024 + 512 bytes, which the log cuts to 300 KB; comparing the content
    // shows that the stop did not touch it.
    EXPECT_EQ(read_file(saved("Test video.flv")), fake::video_bytes(0, 300 * 1024 + 512));
    EXPECT_EQ(status_line(), "Saved as Test video.flv in " + downloads());
}

TEST_F(StopFlow, AListEndsAfterTheEntryUnderWay) {
    add_ranged_video("first", capped);
    start();
    const std::string list = home.file("videos.txt");
    write_file(list, watch("first") + "\n" + watch("abc123") + "\n");
    stop_when([&] { return fraction() > 0; });
    const std::string out = run_and_check([&] { open_list(list); });
    // The stopped entry counts as tried but not as successful, and the second is not counted at
    // all: 0 of 1, not 0 of 2.
    EXPECT_EQ(texts, (std::vector<std::string>{list_start, fetching, "Downloading video 1", "0 of 1 successful"}));
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{list + " selected", "-----", "----",
                                                           "Trying to download " + watch("first"),
                                                           "Saving file as \"" + saved("Test video.flv") + "\"...",
                                                           "Filesize: 292 KB", stopped, "----", "-----"}));
    // The second entry's file was not requested, so the stop ended the whole list and not just the
    // first video.
    EXPECT_FALSE(asked_for("/files/abc123.flv"));
    EXPECT_FALSE(app->listdownloading);
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv.part"});
    EXPECT_TRUE(tells_what_is_kept());
}

struct quit_case {
    const char* name;
    // A plain function pointer, so the lambdas given for it cannot capture; the window comes in as
    // the argument.
    void (*act)(klipsa::gui&);
};

void PrintTo(const quit_case& c, std::ostream* out) { *out << c.name; }

class QuitDuringADownload : public StopFlow, public testing::WithParamInterface<quit_case> {};

// Idle callback that calls the std::function behind the pointer; FALSE keeps GLib from calling it
// again. The function must still exist when the main loop gets to it.
gboolean run_once(gpointer action) {
    (*static_cast<std::function<void()>*>(action))();
    return FALSE;
}

TEST_P(QuitDuringADownload, StopsTheFlowAndEndsTheMainLoop) {
    add_ranged_video("quit", capped);
    start();
    act_when([&] { return fraction() > 0; }, [&] { GetParam().act(*app); });
    std::function<void()> press_download = [&] { download(watch("quit")); };
    // The download starts from an idle callback inside gtk_main, so that quitting has a main loop
    // to end. This call returns when gtk_main does, so the one-second limit covers leaving the
    // loop as well as stopping the flow.
    run_and_check([&] {
        g_idle_add(run_once, &press_download);
        gtk_main();
    });
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, stopped}));
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv.part"});
    EXPECT_TRUE(tells_what_is_kept());
    EXPECT_TRUE(GTK_IS_WINDOW(widget("mainwindow"))) << "the window stays until the program ends";
}

// Both ways of quitting must pass the same checks: closing the window by its frame and choosing
// the quit entry of the file menu.
INSTANTIATE_TEST_SUITE_P(
    Ways, QuitDuringADownload,
    testing::Values(quit_case{"window_frame", [](klipsa::gui& g) { close_by_frame(g.widget("mainwindow")); }},
                    quit_case{"file_menu",
                              [](klipsa::gui& g) { gtk_menu_item_activate(GTK_MENU_ITEM(g.widget("menu_file_quit"))); }}),
    [](const testing::TestParamInfo<quit_case>& info) { return std::string(info.param.name); });

}  // namespace
