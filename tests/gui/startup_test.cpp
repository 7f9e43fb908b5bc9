/*
 * Checks that the program starts up with a consistent interface, ends its main loop in each of the
 * offered ways, and stops with a clear message when it cannot run. The first tests build the
 * window inside the test process or load the interface description on its own, and compare its
 * signal handlers and widgets with what the code expects. The Program tests run the built
 * executable as a child process with its own environment and home directory, so that exit code,
 * output and settings file can be checked. There the working directory matters, because it decides
 * whether the interface description is found.
 */
#include "gui_test_support.h"

#include "handler_table.h"
#include "system/service_config.h"

#include <sys/stat.h>

#include <algorithm>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

// Points to the description in the source tree, so these tests do not depend on an installed copy.
std::string glade_path() { return std::string(KLIPSA_SOURCE_DIR) + "/xklipsa.glade"; }

// The interface description as a builder of its own, its windows destroyed with it.
class loaded_interface {
public:
    // A load failure is stored instead of thrown. The message is copied before the GError is
    // freed, and the tests check loaded() first and show problem() if it is false.
    explicit loaded_interface(const std::string& path) : builder_(gtk_builder_new()) {
        gtk_builder_set_translation_domain(builder_.get(), "xklipsa");
        GError* error = nullptr;
        loaded_ = gtk_builder_add_from_file(builder_.get(), path.c_str(), &error) != 0;
        if (error) {
            problem_ = error->message;
            g_error_free(error);
        }
    }
    // GTK keeps its own reference to toplevel windows, so releasing the builder alone would leave
    // them alive. They are destroyed while the builder still holds its objects, which keeps the
    // pointers in the list valid during the loop. The list itself belongs to the caller, its
    // elements do not, hence g_slist_free without a free function.
    ~loaded_interface() {
        GSList* all = gtk_builder_get_objects(builder_.get());
        for (GSList* item = all; item; item = item->next)
            if (GTK_IS_WIDGET(item->data) && gtk_widget_is_toplevel(GTK_WIDGET(item->data)))
                gtk_widget_destroy(GTK_WIDGET(item->data));
        g_slist_free(all);
    }
    // A copy would destroy the same windows a second time.
    loaded_interface(const loaded_interface&) = delete;
    loaded_interface& operator=(const loaded_interface&) = delete;

    bool loaded() const { return loaded_; }
    const std::string& problem() const { return problem_; }
    // The pointer is only lent: it is valid as long as this object lives.
    GtkBuilder* get() const { return builder_.get(); }

private:
    klipsa::builder_ptr builder_;
    bool loaded_ = false;
    std::string problem_;
};

class Startup : public gui_test {};

// Compares both directions: a name in the description without a handler fails, and so does a
// handler the description does not use. Sorting removes the difference in order between the two
// sources.
TEST_F(Startup, EveryHandlerNameIsConnected) {
    start();
    EXPECT_EQ(app->handler_problems(), std::vector<std::string>{});
    const loaded_interface description(glade_path());
    ASSERT_TRUE(description.loaded()) << description.problem();
    std::vector<std::string> used = klipsa::handler_names_in(description.get());
    std::vector<std::string> known = klipsa::handler_names();
    std::sort(used.begin(), used.end());
    std::sort(known.begin(), known.end());
    EXPECT_EQ(used, known);
}

// Builds the program from a changed description with two faults: a handler name that does not
// exist, and a known handler attached to a signal it cannot serve.
TEST_F(Startup, AnUnknownHandlerNameIsCaught) {
    const std::string path = home.file("extra.glade");
    std::string text = read_file(glade_path());
    const std::string marker = "<signal name=\"clicked\" handler=\"download_single\"/>";
    // Without this check a changed marker would make replace() throw for the position npos, rather
    // than fail with a readable message.
    ASSERT_NE(text.find(marker), std::string::npos);
    text.replace(text.find(marker), marker.size(),
                 marker + "\n<signal name=\"enter\" handler=\"download_twice\"/>"
                          "\n<signal name=\"clicked\" handler=\"on_swindow_delete\"/>");
    write_file(path, text);
    // The program is constructed directly here instead of through start(), so the settings file
    // has to be written first.
    write_file(settings_file(), settings_text(downloads()));
    const klipsa::gui program(path);
    EXPECT_EQ(program.handler_problems(),
              (std::vector<std::string>{"on_swindow_delete cannot handle GtkButton::clicked",
                                        "no handler named download_twice"}));
}

// Holds the function that returns the type, not the type itself, so the GType is looked up when
// the test runs.
struct widget_case {
    const char* name;
    GType (*type)();
};

void PrintTo(const widget_case& c, std::ostream* out) { *out << c.name; }

// Needs no program window, since each case loads the description by itself; that is why it does
// not build on gui_test.
class Widgets : public testing::TestWithParam<widget_case> {};

TEST_P(Widgets, TheInterfaceDefinesIt) {
    const loaded_interface description(glade_path());
    ASSERT_TRUE(description.loaded()) << description.problem();
    GObject* widget = gtk_builder_get_object(description.get(), GetParam().name);
    ASSERT_NE(widget, nullptr) << GetParam().name;
    // A derived type passes as well: a GtkCheckButton would be accepted where a GtkButton is asked
    // for. What matters is that the casts for the expected type are valid.
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(widget, GetParam().type())) << GetParam().name << " is a "
                                                                        << G_OBJECT_TYPE_NAME(widget);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Widgets,
    testing::Values(widget_case{"entry_url", gtk_entry_get_type}, widget_case{"dprogressbar", gtk_progress_bar_get_type},
                    widget_case{"mainDownload_button", gtk_button_get_type},
                    widget_case{"mainClose_button", gtk_button_get_type},
                    widget_case{"mainStop_button", gtk_button_get_type},
                    widget_case{"dstatus_label", gtk_label_get_type},
                    widget_case{"connections_spin", gtk_spin_button_get_type},
                    widget_case{"retries_spin", gtk_spin_button_get_type},
                    widget_case{"max_rate_spin", gtk_spin_button_get_type},
                    widget_case{"filechooserdialog", gtk_file_chooser_dialog_get_type},
                    widget_case{"settingswindow", gtk_window_get_type},
                    widget_case{"sfcb", gtk_file_chooser_button_get_type},
                    widget_case{"convertbutton", gtk_check_button_get_type},
                    widget_case{"convertcmdentry", gtk_entry_get_type},
                    widget_case{"fextension_entry", gtk_entry_get_type},
                    widget_case{"deletesourcefilebutton", gtk_check_button_get_type},
                    widget_case{"aboutdialog", gtk_about_dialog_get_type}),
    [](const testing::TestParamInfo<widget_case>& info) { return std::string(info.param.name); });

// The other windows come from the same description, so one marked as visible there by mistake
// would show up in this list.
TEST_F(Startup, OnlyTheMainWindowIsShown) {
    start();
    std::vector<std::string> shown;
    for (const char* name : {"mainwindow", "filechooserdialog", "settingswindow", "aboutdialog"})
        if (visible(name))
            shown.push_back(name);
    EXPECT_EQ(shown, std::vector<std::string>{"mainwindow"});
}

TEST_F(Startup, CreatesAMissingDownloadFolder) {
    start();
    struct stat st {};
    ASSERT_EQ(stat(downloads().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(app->listdownloading);
}

// One way for the user to quit. The function is a plain pointer, which lambdas without captures
// convert to.
struct quit_case {
    const char* name;
    const char* what;
    void (*act)(klipsa::gui&);
};

void PrintTo(const quit_case& c, std::ostream* out) { *out << c.what; }

class Quitting : public gui_test, public testing::WithParamInterface<quit_case> {};

// Runs inside the main loop, where quitting has an effect. FALSE removes the idle source after
// this one call.
gboolean act_once(gpointer data) {
    auto* self = static_cast<std::pair<const quit_case*, klipsa::gui*>*>(data);
    self->first->act(*self->second);
    return FALSE;
}

TEST_P(Quitting, EndsTheMainLoop) {
    start();
    // The type has to match the cast in act_once exactly, since the pointer passes through void*.
    // The pair outlives the callback because gtk_main() returns only after it has run.
    std::pair<const quit_case*, klipsa::gui*> self{&GetParam(), app.get()};
    // The action must be queued before gtk_main(), which blocks. The return of gtk_main() is the
    // real check: a way that does not quit would leave the test hanging there.
    g_idle_add(act_once, &self);
    gtk_main();
    // Closing a window by its frame destroys it by default, so this also shows that the program
    // prevents that.
    EXPECT_TRUE(GTK_IS_WINDOW(widget("mainwindow"))) << "the window stays until the program ends";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Quitting,
    testing::Values(
        quit_case{"file_menu", "File menu",
                  [](klipsa::gui& g) { gtk_menu_item_activate(GTK_MENU_ITEM(g.widget("menu_file_quit"))); }},
        quit_case{"close_button", "Close button",
                  [](klipsa::gui& g) { gtk_button_clicked(GTK_BUTTON(g.widget("mainClose_button"))); }},
        quit_case{"window_frame", "window frame", [](klipsa::gui& g) { close_by_frame(g.widget("mainwindow")); }}),
    [](const testing::TestParamInfo<quit_case>& info) { return std::string(info.param.name); });

// The real program, started as a user starts it.
class Program : public testing::Test {
protected:
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    // The child sees just these variables. LANG=C keeps the compared messages untranslated,
    // NO_AT_BRIDGE and GIO_USE_VFS keep it away from accessibility and virtual file system
    // services, and the time limit ends a program that would otherwise wait in its main loop.
    process_result run_xklipsa(const std::string& cwd) const {
        return run_process({std::string(KLIPSA_BIN_DIR) + "/xklipsa"},
                           {"HOME=" + home.path(), "DISPLAY=" + display_name(), "LANG=C", "PATH=/usr/bin:/bin",
                            "NO_AT_BRIDGE=1", "GIO_USE_VFS=local"},
                           cwd, 30s);
    }
    std::string settings_file() const { return home.file(".xklipsarc"); }
    temp_dir home;
};

TEST_F(Program, PrintsItsVersionWithoutADisplay) {
    const temp_dir elsewhere;
    // No DISPLAY is passed, so the option has to be handled before GTK opens one. The unknown
    // argument in front shows that "--version" is found in a later position too.
    const process_result run = run_process({std::string(KLIPSA_BIN_DIR) + "/xklipsa", "--unused", "--version"},
                                           {"HOME=" + home.path(), "LANG=C"}, elsewhere.path(), 30s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string("xklipsa ") + klipsa::build::version + "\n");
    EXPECT_FALSE(file_exists(settings_file())) << "it stops before reading the settings";
}

TEST_F(Program, WithoutTheInterfaceDescriptionItStops) {
    const std::string installed = std::string(klipsa::build::data_dir) + "/xklipsa.glade";
    // The installed description is the fallback named in the error message, so the failure can
    // only be provoked where it does not exist.
    if (file_exists(installed))
        GTEST_SKIP() << installed << " is installed on this machine, so the program would use it";
    const temp_dir elsewhere;
    const process_result run = run_xklipsa(elsewhere.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "Could not open " + installed + "\n");
    EXPECT_FALSE(file_exists(settings_file())) << "it stops before reading the settings";
}

TEST_F(Program, ADownloadFolderWithoutParentStopsIt) {
    // The parent "missing" does not exist either. Only the last folder of the path is created at
    // startup, so creating it fails here, unlike with a missing folder whose parent is present.
    write_file(settings_file(), settings_text(home.file("missing/videos")));
    const process_result run = run_xklipsa(KLIPSA_BIN_DIR);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "Could not create the directory where the videos shall be saved in (specified in " +
                           settings_file() + ")! Check permissions.\n");
}

TEST_F(Program, AnUnwritableDownloadFolderStopsIt) {
    // The folder exists but refuses writes, which leads to another message than a folder that
    // cannot be created. The settings file lies outside it and can still be written.
    const read_only_folder locked(home.file("locked"));
    if (!locked.problem().empty())
        GTEST_SKIP() << "no read-only folder: " << locked.problem();
    write_file(settings_file(), settings_text(home.file("locked")));
    const process_result run = run_xklipsa(KLIPSA_BIN_DIR);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "Cannot write to video output directoy! Check permissions or change the directory in " +
                           settings_file() + "\n");
}

}  // namespace
