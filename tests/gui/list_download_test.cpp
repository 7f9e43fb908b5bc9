/*
 * Runs the list download of the window end to end: a text file of addresses goes through the file
 * chooser, and a local test server answers the requests. A test calls start() before it touches a
 * widget, lets run_list() or open_list() carry the run, and then compares the recorded status
 * texts, the printed log, the saved files and the rows of the list view. The run is over when
 * those helpers return, so the checks follow without further waiting. Handlers on a timer or on
 * the bar's text look at the window while a run is still going.
 */
#include "gui_test_support.h"

#include "system/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

using namespace gui_testing;
using namespace gui_testing::english;
using namespace klipsa::testing_support;

namespace {

class ListDownload : public gui_test {
protected:
    // The last part of the path becomes the title, so clip("kitten") is expected to be saved as
    // "kitten.flv".
    std::string clip(const std::string& name) const { return "http://" + server.address() + "/clip/" + name; }
    // The server answers this path with 404, which is what unsupported_log() counts on.
    std::string unsupported() const { return "http://" + server.address() + "/nothing/here"; }
    std::string list_file() const { return home.file("videos.txt"); }

    // Writes the list, picks it in the chooser and presses Open; returns what was printed.
    std::string run_list(const std::string& content) {
        write_file(list_file(), content);
        // The whole run happens inside this call, so the captured text reaches from the "selected"
        // line to the closing rule.
        return printed([&] { open_list(list_file()); });
    }
    // What must hold after a run however it ended: the main buttons can be used again, the running
    // flag is cleared and the chooser is hidden.
    void expect_idle() const {
        EXPECT_TRUE(sensitive("mainDownload_button"));
        EXPECT_TRUE(sensitive("mainClose_button"));
        EXPECT_FALSE(app->listdownloading);
        EXPECT_FALSE(visible("filechooserdialog"));
    }
    // The size is fixed at 300 KB, so this fits just those server videos that have that length.
    // The four dashes frame one video; the list as a whole is framed by five.
    std::vector<std::string> video_log(const std::string& address, const std::string& file) const {
        return {"----", "Trying to download " + address, "Saving file as \"" + downloads() + "/" + file + "\"...",
                "Filesize: 300 KB", "----"};
    }
    // There is no "Saving file as" line, because the address fails before a file name is known.
    std::vector<std::string> unsupported_log(const std::string& address) const {
        return {"----", "Trying to download " + address, "Other site: data line not found",
                "The page answered HTTP 404 Not Found", "Wrong URL / unsupported video portal", "----"};
    }
};

// Flattens the parts in the order given, so an expected log can be put together from the blocks
// for single videos and compared in one go.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A failed address must not end the run or shift the numbers: the third line stays video 3
// although just two are saved. The second has no "Downloading video 2" text, since it fails while
// its page is still being looked up.
TEST_F(ListDownload, ThreeAddressesWithTheSecondUnsupported) {
    start();
    const std::string printed = run_list(watch("abc123") + "\n" + unsupported() + "\n" + clip("kitten") + "\n");
    EXPECT_EQ(texts, (std::vector<std::string>{list_start, fetching, "Downloading video 1", "Finished download #1",
                                               fetching, "Download #2 failed", fetching, "Downloading video 3",
                                               "Finished download #3", fetching, "2 of 3 successful"}));
    EXPECT_EQ(lines_of(printed), joined({{list_file() + " selected", "-----"},
                                         video_log(watch("abc123"), "Test video.flv"),
                                         unsupported_log(unsupported()),
                                         video_log(clip("kitten"), "kitten.flv"),
                                         {"-----"}}));
    // The capital T sorts before the small k, hence this order.
    EXPECT_EQ(folder_entries(downloads()), (std::vector<std::string>{"Test video.flv", "kitten.flv"}));
    expect_idle();
}

// One shape of list file and the status texts it must lead to. The name becomes part of the test's
// name, while the longer description is used in messages.
struct list_case {
    const char* name;
    const char* what;
    std::vector<const char*> lines;  // "Y" a video page, "U" an unsupported one, "X" a cut video file
    const char* line_end;
    // Whether the last line is followed by line_end too; if not, line_end stands just between
    // lines.
    bool last_line_end;
    std::vector<std::string> texts;
};

// GoogleTest finds this by argument lookup and prints the description instead of the bytes of the
// struct.
void PrintTo(const list_case& c, std::ostream* out) { *out << c.what; }

class ListShapes : public ListDownload, public testing::WithParamInterface<list_case> {};

TEST_P(ListShapes, CountEveryLine) {
    start();
    std::string content;
    for (size_t i = 0; i < GetParam().lines.size(); ++i) {
        const std::string kind = GetParam().lines[i];
        // A kind other than the three letters is put in as it stands, which is how "" yields a
        // blank line.
        content += kind == "Y" ? watch("abc123") : kind == "X" ? watch("cut") : kind == "U" ? unsupported() : kind;
        // For {"Y", "", "Y"} without a last line end, line ends follow entries 0 and 1 but not 2,
        // so the file holds an address, a blank line and an address that runs to the end of the
        // file.
        if (i + 1 < GetParam().lines.size() || GetParam().last_line_end)
            content += GetParam().line_end;
    }
    run_list(content);
    EXPECT_EQ(texts, GetParam().texts) << GetParam().what;
    expect_idle();
}

// A blank line is counted and fails like a bad address, giving 2 of 3. The fetching text comes
// once more than there are lines: once for the empty file, four times for three lines. A download
// cut short differs from an unsupported address in that "Downloading video 2" still appears before
// the failure.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListShapes,
    testing::Values(
        list_case{"empty", "an empty file", {}, "\n", true, {list_start, fetching, "0 of 0 successful"}},
        list_case{"blank_line_and_no_last_line_end",
                  "a blank line, and a last line without a line end",
                  {"Y", "", "Y"},
                  "\n",
                  false,
                  {list_start, fetching, "Downloading video 1", "Finished download #1", fetching, "Download #2 failed",
                   fetching, "Downloading video 3", "Finished download #3", fetching, "2 of 3 successful"}},
        list_case{"download_cut_short",
                  "a download cut short",
                  {"Y", "X"},
                  "\n",
                  true,
                  {list_start, fetching, "Downloading video 1", "Finished download #1", fetching,
                   "Downloading video 2", "Download #2 failed", fetching, "1 of 2 successful"}}),
    [](const testing::TestParamInfo<list_case>& info) { return std::string(info.param.name); });

// Lines are split at the line feed alone, so "\r" stays at the end of the address and is sent
// along with it.
TEST_F(ListDownload, CrlfLinesKeepTheirCarriageReturn) {
    start();
    const std::string first = watch("abc123");
    const std::string second = clip("kitten");
    run_list(first + "\r\n" + second + "\r\n");
    // Collects the addresses posted to the resolver in the order they arrived. Other requests
    // carry no "dl" field of interest and are passed over.
    std::vector<std::string> asked;
    for (const fake::request& request : server.requests())
        if (request.method == "POST")
            asked.push_back(request.form_field("dl"));
    // With the carriage return the YouTube address is no longer recognised and goes to the resolver service.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), first + "\r");
    EXPECT_NE(std::find(asked.begin(), asked.end(), second + "\r"), asked.end());
    // The checks below index up to texts[2], so a shorter list has to end the test here.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1], fetching);
    EXPECT_EQ(texts[2], "Download #1 failed");
    // Dropping the first character leaves the number of successes open: "0 of 2 successful" and "1
    // of 2 successful" both become " of 2 successful". What is fixed is that both lines were
    // counted.
    EXPECT_EQ(texts.back().substr(1), " of 2 successful");
}

// Shared between the test and its timer. It lives on the test's stack, so the timer has to be
// removed before the test returns.
struct second_open {
    klipsa::gui* app;
    bool pressed = false;
};

// Timer callback that presses Open a single time, and not before the running flag is set. A press
// ahead of that would start the run itself instead of testing a second one.
gboolean press_open_again(gpointer data) {
    auto* state = static_cast<second_open*>(data);
    if (state->app->listdownloading && !state->pressed) {
        state->pressed = true;
        // This emits the button's clicked signal directly, so it works although the chooser may
        // already be hidden.
        gtk_button_clicked(GTK_BUTTON(state->app->widget("fc_open_button")));
    }
    // TRUE keeps the timer alive; the test removes it by its id, which would be stale had the
    // callback ended the timer itself.
    return TRUE;
}

TEST_F(ListDownload, OpenDuringARunDoesNothing) {
    start();
    second_open state{app.get()};
    // The timer fires from the main loop while run_list() is still inside the run. The slow video
    // has to last beyond a 50 ms tick for the press to fall within it.
    const guint timer = g_timeout_add(50, press_open_again, &state);
    const std::string printed = run_list(watch("slow") + "\n");
    g_source_remove(timer);
    // Without this check the test would also pass if the second press had never happened.
    ASSERT_TRUE(state.pressed);
    EXPECT_EQ(texts, (std::vector<std::string>{list_start, fetching, "Downloading video 1", "Finished download #1",
                                               fetching, "1 of 1 successful"}));
    const std::vector<std::string> lines = lines_of(printed);
    // A second run would print the "selected" line again, so one occurrence shows that the press
    // was ignored.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), list_file() + " selected"), 1);
    expect_idle();
}

// The file has to exist while it is picked and be gone when it is read, so the steps of
// open_list() are done by hand here, with the removal between picking and pressing Open.
TEST_F(ListDownload, AListThatCannotBeReadIsReported) {
    start();
    write_file(list_file(), watch("abc123") + "\n");
    activate("menu_file_open");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget("filechooserdialog"));
    gtk_file_chooser_set_filename(chooser, list_file().c_str());
    // The chooser takes in a file name while the main loop runs, so the test waits until it
    // reports the file. Removing the file earlier could leave nothing chosen, which is a different
    // error.
    ASSERT_TRUE(pump_until([&] {
        const klipsa::gchar_ptr chosen(gtk_file_chooser_get_filename(chooser));
        return chosen && list_file() == chosen.get();
    }));
    unlink(list_file().c_str());
    const std::string out = printed([&] { click("fc_open_button"); });
    EXPECT_EQ(texts, (std::vector<std::string>{list_start, "Cannot read the list file"}));
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{list_file() + " selected", "-----",
                                                           "Cannot read the list file " + list_file() +
                                                               ": No such file or directory",
                                                           "-----"}));
    // The failure comes before any address is known, so the server must not have been asked for
    // anything.
    EXPECT_TRUE(server.requests().empty());
    expect_idle();
}

// A kind of path that exists but is not a regular file. make is a plain function pointer, so the
// lambdas given for it cannot capture anything.
struct special_case {
    const char* name;
    // Makes the special file at the path and gives the path to pick.
    std::string (*make)(const std::string& path);
};

void PrintTo(const special_case& c, std::ostream* out) { *out << c.name; }

class SpecialListFile : public ListDownload, public testing::WithParamInterface<special_case> {};

// Such a file must be refused by its type. Opening a FIFO for reading normally waits for a writer,
// which would freeze the window.
TEST_P(SpecialListFile, IsRefusedAtOnce) {
    start();
    const std::string path = GetParam().make(home.file("special"));
    // An empty path means that make failed, and errno still tells why.
    ASSERT_FALSE(path.empty()) << GetParam().name << ": " << std::strerror(errno);
    // Ends a blocking open of a FIFO after a while, so the flow cannot hang the test.
    std::atomic<bool> ended{false};
    // If the flow does block, this thread opens the FIFO after three seconds. Opening it for
    // reading and writing does not wait for a partner on Linux and supplies the writer the blocked
    // open is waiting for, so the test fails instead of hanging.
    std::thread writer([&] {
        if (!wait_until([&] { return ended.load(); }, 3s)) {
            const klipsa::unique_fd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        }
    });
    const std::string out = printed([&] { open_list(path); });
    // Set before the join; otherwise the thread would sit out its full three seconds even when the
    // refusal came at once.
    ended = true;
    writer.join();
    EXPECT_EQ(texts, (std::vector<std::string>{list_start, "Cannot read the list file"}));
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{path + " selected", "-----",
                                                           "Cannot read the list file " + path +
                                                               ": not a regular file",
                                                           "-----"}));
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SpecialListFile,
    testing::Values(special_case{"fifo",
                                 [](const std::string& path) {
                                     // The empty string reports failure to the test, which checks
                                     // for it before going on.
                                     return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                                 }},
                    special_case{"character_device", [](const std::string&) { return std::string("/dev/null"); }}),
    [](const testing::TestParamInfo<special_case>& info) { return std::string(info.param.name); });

// With nothing chosen the flow stops before it begins: neither the list_start text nor a
// "selected" line appears.
TEST_F(ListDownload, OpenWithNoFileChosenIsReported) {
    start();
    activate("menu_file_open");
    gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(widget("filechooserdialog")));
    // The condition never holds, so this simply runs the main loop for 200 ms and lets the chooser
    // settle after the selection is cleared.
    pump_until([] { return false; }, 200ms);
    const std::string out = printed([&] { click("fc_open_button"); });
    EXPECT_EQ(texts, std::vector<std::string>{"No list file chosen"});
    EXPECT_EQ(out, "No list file chosen\n");
    expect_idle();
}

// The list under the bar, row by row: address, title, state, reason.
std::vector<std::vector<std::string>> list_rows(klipsa::gui& app) {
    // Reads the model and not the view, so the rows can be taken at any moment of a run.
    GtkTreeModel* model = GTK_TREE_MODEL(gtk_builder_get_object(app.wTree.get(), "list_store"));
    std::vector<std::vector<std::string>> rows;
    GtkTreeIter iter;
    for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
        std::vector<std::string> row;
        for (int column = 0; column < 4; ++column) {
            gchar* text = nullptr;
            // For a text column this hands out a copy, which is freed below; an unset cell gives a
            // null pointer and is turned into "". The -1 ends the list of columns.
            gtk_tree_model_get(model, &iter, column, &text, -1);
            row.push_back(text ? text : "");
            g_free(text);
        }
        rows.push_back(row);
    }
    return rows;
}

// What take_rows_at() waits for and what it found; rows stays empty if the text never comes up.
struct rows_while {
    klipsa::gui* app;
    std::string text;  // the bar's text at which the rows are taken
    std::vector<std::vector<std::string>> rows;
};

// Handler for the bar's "notify::text". It runs inside the change of the text, so the rows are
// those of that very moment, and a row must already have its title and state when the bar
// announces it.
void take_rows_at(GObject* bar, GParamSpec*, gpointer data) {
    auto* wanted = static_cast<rows_while*>(data);
    // The bar may have no text, in which case this is a null pointer.
    const gchar* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar));
    if (text && wanted->text == text)
        wanted->rows = list_rows(*wanted->app);
}

// Follows one failed address through two runs. The first leaves its row with a reason and enables
// the retry button; the second runs that address alone and updates its row in place.
TEST_F(ListDownload, TheListUnderTheBarSaysWhichFailedAndWhyAndRunsThemAgain) {
    // A page that has no video until the test gives it one.
    std::atomic<bool> page_ready{false};
    server.on("/flaky", [&page_ready](const fake::request&, fake::reply_channel& channel) {
        if (!page_ready)
            channel.answer(404, "Not Found", {{"Content-Type", "text/html"}}, "<html>gone</html>");
        else
            channel.answer(200, "OK", {{"Content-Type", "text/html"}},
                           "<html><head><title>Flaky clip</title></head>"
                           "<body><video src=\"/files/flaky.flv\"></video></body></html>");
    });
    const std::string flaky = "http://" + server.address() + "/flaky";
    start();
    EXPECT_FALSE(visible("list_box")) << "no list has run yet";
    // Connected after start(), since the bar has to exist, and before the list is opened, so that
    // the third video's text is not missed.
    rows_while third{app.get(), "Downloading video 3", {}};
    g_signal_connect(widget("dprogressbar"), "notify::text", G_CALLBACK(take_rows_at), &third);
    const std::string first = printed([&] {
        write_file(list_file(), watch("abc123") + "\n" + flaky + "\n" + clip("kitten") + "\n");
        open_list(list_file());
    });
    EXPECT_EQ(texts.back(), "2 of 3 successful") << "the summary stays as it was";
    EXPECT_TRUE(visible("list_box"));
    // Filled as the run goes: while the third downloads, the second has already failed.
    ASSERT_EQ(third.rows.size(), 3u);
    EXPECT_EQ(third.rows[1][2], "Failed");
    // The title is already known while the download is still going, and the reason is empty
    // because nothing has failed.
    EXPECT_EQ(third.rows[2], (std::vector<std::string>{clip("kitten"), "kitten", "Downloading", ""}));

    std::vector<std::vector<std::string>> rows = list_rows(*app);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{watch("abc123"), "Test video", "Saved", ""}));
    EXPECT_EQ(rows[1][0], flaky);
    EXPECT_EQ(rows[1][1], "") << "never resolved, so no title";
    EXPECT_EQ(rows[1][2], "Failed");
    // Just the status number is looked for, which leaves the wording of the reason free.
    EXPECT_NE(rows[1][3].find("404"), std::string::npos) << rows[1][3];
    EXPECT_EQ(rows[2], (std::vector<std::string>{clip("kitten"), "kitten", "Saved", ""}));
    EXPECT_TRUE(sensitive("listRetry_button"));

    page_ready = true;
    // Leaves the texts of the retry alone to be compared.
    texts.clear();
    const std::string again = printed([&] { click("listRetry_button"); });
    // The retry numbers its own videos from 1 and counts just those, although the address stands
    // in the second row.
    EXPECT_EQ(texts, (std::vector<std::string>{list_start, fetching, "Downloading video 1", "Finished download #1",
                                               fetching, "1 of 1 successful"}));
    rows = list_rows(*app);
    ASSERT_EQ(rows.size(), 3u) << "the rows of the list stay, the failed one is run in its own";
    EXPECT_EQ(rows[1], (std::vector<std::string>{flaky, "Flaky clip", "Saved", ""}));
    EXPECT_EQ(rows[0][2], "Saved");
    EXPECT_EQ(rows[2][2], "Saved");
    const std::vector<std::string> lines = lines_of(again);
    // The log shows which addresses were run again: the failed one once, the saved one not at all.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Trying to download " + flaky), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Trying to download " + watch("abc123")), 0);
    EXPECT_EQ(folder_entries(downloads()), (std::vector<std::string>{"Flaky clip.flv", "Test video.flv", "kitten.flv"}));
    EXPECT_FALSE(sensitive("listRetry_button")) << "nothing failed any more";
    expect_idle();
}

// The first list holds the same address twice and must give two rows, as rows stand for lines and
// not for distinct addresses. The second list leaves one row, so nothing is appended to the old
// ones, and with no failure left the retry button is disabled.
TEST_F(ListDownload, ANewListReplacesTheRowsOfTheLastOne) {
    start();
    run_list(unsupported() + "\n" + unsupported() + "\n");
    ASSERT_EQ(list_rows(*app).size(), 2u);
    EXPECT_TRUE(sensitive("listRetry_button"));
    run_list(watch("abc123") + "\n");
    const auto rows = list_rows(*app);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][2], "Saved");
    EXPECT_FALSE(sensitive("listRetry_button"));
}

// Both ways out must hide the chooser and start nothing.
TEST_F(ListDownload, CancelAndFrameCloseHideTheChooser) {
    start();
    activate("menu_file_open");
    ASSERT_TRUE(visible("filechooserdialog"));
    click("fc_cancel_button");
    EXPECT_FALSE(visible("filechooserdialog"));
    activate("menu_file_open");
    ASSERT_TRUE(visible("filechooserdialog"));
    close_by_frame(widget("filechooserdialog"));
    EXPECT_FALSE(visible("filechooserdialog"));
    // Closing by the frame destroys a GTK window unless the program handles it. The widget must
    // survive, because the menu shows the same one again.
    EXPECT_TRUE(GTK_IS_FILE_CHOOSER(widget("filechooserdialog")));
    EXPECT_TRUE(texts.empty());
}

}  // namespace
