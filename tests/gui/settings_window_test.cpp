/*
 * Checks the settings window against the settings file. A test starts the program with a given
 * file, opens the window from the menu, changes widgets and leaves either by Close, which stores,
 * or by the window's frame, which discards. Results are read back through a new configuration
 * object or as raw text, so they show what is in the file and not what the window remembers. The
 * later fixtures build on the first: one adds the download numbers, and others run tables of wrong
 * input, rate limits and the state of Convert through the same steps.
 */
#include "gui_test_support.h"
#include "system/service_config.h"

#include <sys/stat.h>

#include <array>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

class SettingsWindow : public gui_test {
protected:
    GtkFileChooser* folder_chooser() const { return GTK_FILE_CHOOSER(widget("sfcb")); }
    bool ticked(const char* name) const { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget(name))); }
    std::string entry(const char* name) const { return gtk_entry_get_text(GTK_ENTRY(widget(name))); }
    // Setting the state emits the same toggled signal as a click whenever the state changes, so
    // whatever depends on the button follows.
    void tick(const char* name, bool on) const { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget(name)), on); }
    void type(const char* name, const std::string& text) const { gtk_entry_set_text(GTK_ENTRY(widget(name)), text.c_str()); }

    // Gives "" as long as the chooser has nothing to report, so it can be polled while the folder
    // is loading.
    std::string chosen_folder() const {
        const klipsa::gchar_ptr chosen(gtk_file_chooser_get_filename(folder_chooser()));
        return chosen ? chosen.get() : "";
    }
    // The chooser changes its folder while the main loop runs, so this waits until it reports the
    // new one. The folder must exist. A failed ASSERT leaves just this helper and not the calling
    // test.
    void choose_folder(const std::string& folder) const {
        gtk_file_chooser_set_current_folder(folder_chooser(), folder.c_str());
        ASSERT_TRUE(pump_until([&] { return chosen_folder() == folder; })) << "the chooser never showed " << folder;
    }
    // The five settings as a fresh reader finds them in the file.
    std::array<std::string, 5> stored() const {
        klipsa::configuration config;
        config.readconfig();
        // The order is that of the arguments of settings_text(): folder, convert, command,
        // extension, delete. Tests index into it, with [0] for the folder and [1] for convert.
        return {config.get("general", "save_videos_in"), config.get("general", "convert"),
                config.get("general", "convertcmd"), config.get("general", "convert_filename_extension"),
                config.get("general", "delete_source_file_after_converting")};
    }
    using five = std::array<std::string, 5>;
    // Presses Close and returns what it printed.
    std::string press_close() const {
        // An empty result means that Close had nothing to complain about on the output; it does
        // not tell whether the window was closed.
        return printed([&] { click("swindow_close_button"); });
    }
};

TEST_F(SettingsWindow, ShowsTheStoredSettings) {
    start(settings_text(downloads(), "yes", "lame %i %o", ".ogg", "no"));
    activate("menu_file_settings");
    ASSERT_TRUE(visible("settingswindow"));
    // The folder shows up with a delay, unlike the buttons and entries, which are checked right
    // away.
    EXPECT_TRUE(pump_until([&] { return chosen_folder() == downloads(); }));
    EXPECT_TRUE(ticked("convertbutton"));
    EXPECT_FALSE(ticked("deletesourcefilebutton"));
    EXPECT_EQ(entry("convertcmdentry"), "lame %i %o");
    EXPECT_EQ(entry("fextension_entry"), ".ogg");
    EXPECT_FALSE(gtk_file_chooser_get_show_hidden(folder_chooser()));
    EXPECT_TRUE(gtk_file_chooser_get_local_only(folder_chooser()));
}

TEST_F(SettingsWindow, CloseStoresAllFive) {
    start(settings_text(downloads(), "yes"));
    const std::string other = home.file("videos");
    // Close tries the folder by writing to it, so the new one has to exist.
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    activate("menu_file_settings");
    choose_folder(other);
    tick("convertbutton", false);
    tick("deletesourcefilebutton", true);
    // An empty command is a value like any other here and must come back as "" instead of the old
    // one.
    type("convertcmdentry", "");
    type("fextension_entry", ".ogg");
    EXPECT_EQ(press_close(), "");
    EXPECT_FALSE(visible("settingswindow"));
    EXPECT_EQ(stored(), (five{other, "no", "", ".ogg", "yes"}));
    // The line feed in front ties the match to the start of a line, so the end of a longer key
    // cannot satisfy it.
    EXPECT_NE(read_file(settings_file()).find("\nconvert = no\n"), std::string::npos);
    EXPECT_EQ(folder_entries(other), std::vector<std::string>{}) << "the probe file must not stay";
}

// The window is hidden and used again, so old edits could linger in its widgets. Opening it again
// must fill them from the stored settings.
TEST_F(SettingsWindow, FrameCloseDiscardsTheEdits) {
    const std::string stored = settings_text(downloads(), "no", "ffmpeg -i %i %o", ".mp3", "no");
    start(stored);
    activate("menu_file_settings");
    tick("convertbutton", true);
    tick("deletesourcefilebutton", true);
    type("convertcmdentry", "other %i");
    type("fextension_entry", ".wav");
    close_by_frame(widget("settingswindow"));
    EXPECT_FALSE(visible("settingswindow"));
    // Compares the whole text, so even rewriting the same values in another layout would fail.
    EXPECT_EQ(read_file(settings_file()), stored);
    activate("menu_file_settings");
    EXPECT_TRUE(visible("settingswindow"));
    EXPECT_FALSE(ticked("convertbutton"));
    EXPECT_FALSE(ticked("deletesourcefilebutton"));
    EXPECT_EQ(entry("convertcmdentry"), "ffmpeg -i %i %o");
    EXPECT_EQ(entry("fextension_entry"), ".mp3");
}

TEST_F(SettingsWindow, FrameCloseDiscardsAPickedFolder) {
    start();
    const std::string other = home.file("videos");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    activate("menu_file_settings");
    // Waits for the stored folder to be shown first; a load that finished later could otherwise
    // replace the pick.
    ASSERT_TRUE(pump_until([&] { return chosen_folder() == downloads(); }));
    // Selects the folder as a user would, where choose_folder() merely changes the current one.
    ASSERT_TRUE(gtk_file_chooser_select_filename(folder_chooser(), other.c_str()));
    ASSERT_TRUE(pump_until([&] { return chosen_folder() == other; })) << "the pick never took";
    close_by_frame(widget("settingswindow"));
    activate("menu_file_settings");
    EXPECT_TRUE(pump_until([&] { return chosen_folder() == downloads(); }, 2s)) << "shows " << chosen_folder();
    // Close after the discarded pick must store the old folder. This catches a chooser that shows
    // one folder and hands over another.
    EXPECT_EQ(press_close(), "");
    EXPECT_EQ(stored()[0], downloads());
}

TEST_F(SettingsWindow, AReadOnlyFolderKeepsTheWindowOpen) {
    const read_only_folder locked(home.file("locked"));
    // Where the folder could not be made read-only the test would prove nothing, so it is skipped
    // and says why.
    if (!locked.problem().empty())
        GTEST_SKIP() << "no read-only folder: " << locked.problem();
    start(settings_text(downloads(), "yes"));
    activate("menu_file_settings");
    choose_folder(home.file("locked"));
    tick("convertbutton", false);
    type("convertcmdentry", "sox %i %o");
    type("fextension_entry", ".wav");
    tick("deletesourcefilebutton", true);
    EXPECT_EQ(press_close(), "Cannot write to video output folder. Choose another.\n");
    EXPECT_TRUE(visible("settingswindow"));
    // The folder is refused on its own: it keeps its old value in the file while the other four
    // edits are stored, even though the window stays open.
    EXPECT_EQ(stored(), (five{downloads(), "no", "sox %i %o", ".wav", "yes"}));
}

class DownloadSettings : public SettingsWindow {
protected:
    int spin(const char* name) const { return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(widget(name))); }
    void set_spin(const char* name, int value) const {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget(name)), value);
    }
    // Meant to be appended to settings_text(). Further keys of the section can be added after it,
    // as the tests with max_rate do.
    static std::string with_download(int connections, int retries) {
        return "[download]\nconnections = " + std::to_string(connections) + "\nretries = " + std::to_string(retries) +
               "\n";
    }
    // Gives connections first and retries second. The values have been through the program's own
    // reading of the settings; the notices it may raise are not looked at here.
    std::pair<int, int> stored_download() const {
        klipsa::configuration config;
        config.readconfig();
        klipsa::settings_notices notices;
        const klipsa::download_settings settings = config.get_download_settings(notices);
        return {settings.connections, settings.retries};
    }
};

TEST_F(DownloadSettings, AreShownAndStoredByClose) {
    start(settings_text(downloads()) + with_download(3, 7));
    activate("menu_file_settings");
    EXPECT_EQ(spin("connections_spin"), 3);
    EXPECT_EQ(spin("retries_spin"), 7);
    set_spin("connections_spin", 16);
    set_spin("retries_spin", 0);
    EXPECT_EQ(press_close(), "");
    EXPECT_FALSE(visible("settingswindow"));
    // 16 is the top of one range and 0 the bottom of the other, so both ends must be stored as
    // they are.
    EXPECT_EQ(stored_download(), std::make_pair(16, 0));
    EXPECT_EQ(stored()[1], "no") << "the other settings stay";
}

// Setting the text does not yet change the spin button's value, which is still 7. Close has to
// take in the typed text first, or 7 would be stored again.
TEST_F(DownloadSettings, ANumberTypedButNotYetTakenIsStored) {
    start(settings_text(downloads()) + with_download(3, 7));
    activate("menu_file_settings");
    gtk_entry_set_text(GTK_ENTRY(widget("retries_spin")), "42");
    press_close();
    EXPECT_EQ(stored_download(), std::make_pair(3, 42));
}

// Values set through the widget are clamped to its range: 40 becomes 16, -1 becomes 0, and 0
// connections become 1. Typed text goes another way, which the OutOfRange tests cover.
TEST_F(DownloadSettings, StayWithinTheirBounds) {
    start(settings_text(downloads()) + with_download(3, 7));
    activate("menu_file_settings");
    set_spin("connections_spin", 40);
    set_spin("retries_spin", -1);
    EXPECT_EQ(spin("connections_spin"), 16);
    EXPECT_EQ(spin("retries_spin"), 0);
    set_spin("connections_spin", 0);
    EXPECT_EQ(spin("connections_spin"), 1);
}

// Tab or a click elsewhere takes the focus from a field, and GTK+ takes in its text then.
void leave_field(GtkWidget* field) {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    // Freeing the event drops a reference to its window, so it needs one of its own. The field
    // must be realized, or there is no window to refer to.
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(field)));
    event->focus_change.send_event = TRUE;
    // FALSE makes this a loss of focus, the moment at which typed text is taken in.
    event->focus_change.in = FALSE;
    gtk_widget_send_focus_change(field, event);
    gdk_event_free(event);
}

// Activating an entry emits the same signal as the Enter key, the other way in which typed text is
// taken in.
void press_enter(GtkWidget* field) { gtk_widget_activate(field); }

// One wrong text for one field, how the user finishes typing it, and the message that must appear.
struct out_of_range_case {
    const char* name;
    const char* spin;
    const char* typed;
    void (*take)(GtkWidget* field);
    const char* said;
};

void PrintTo(const out_of_range_case& row, std::ostream* out) { *out << row.name; }

class OutOfRange : public DownloadSettings, public testing::WithParamInterface<out_of_range_case> {
protected:
    // A hidden label counts as no problem, whatever text it may still hold.
    std::string problem() const {
        return visible("settings_problem_label") ? gtk_label_get_text(GTK_LABEL(widget("settings_problem_label")))
                                                 : "";
    }
};

// The text stays as typed beside its range, Close stores nothing and keeps the window open, and once the
// field is mended Close stores it.
TEST_P(OutOfRange, SaysTheRangeInsteadOfGoingBack) {
    const out_of_range_case& row = GetParam();
    // The rate is added to the end of the [download] section, so all three fields start from a
    // stored value that must survive.
    const std::string before = settings_text(downloads()) + with_download(3, 7) + "max_rate = 300k\n";
    start(before);
    activate("menu_file_settings");
    ASSERT_TRUE(visible("settingswindow"));
    EXPECT_EQ(problem(), "");
    gtk_entry_set_text(GTK_ENTRY(widget(row.spin)), row.typed);
    // Taking in the text is where a spin button would normally put back or clamp its value; the
    // next check is that the wrong text is still there.
    row.take(widget(row.spin));
    EXPECT_EQ(entry(row.spin), row.typed) << "the field went back to its old value";
    EXPECT_EQ(problem(), row.said);
    EXPECT_EQ(press_close(), "");
    EXPECT_TRUE(visible("settingswindow"));
    EXPECT_EQ(entry(row.spin), row.typed);
    EXPECT_EQ(problem(), row.said);
    EXPECT_EQ(read_file(settings_file()), before) << "nothing is stored while a field is out of range";

    // 12 lies within the range of each of the three fields, so one value mends them all. The
    // message must go as soon as the text changes, before Enter or a change of focus.
    gtk_entry_set_text(GTK_ENTRY(widget(row.spin)), "12");
    EXPECT_EQ(problem(), "");
    EXPECT_EQ(press_close(), "");
    EXPECT_FALSE(visible("settingswindow"));
    klipsa::configuration config;
    config.readconfig();
    klipsa::settings_notices notices;
    const klipsa::download_settings stored = config.get_download_settings(notices);
    // Made a string so that the comparisons below look at the characters and not at pointers.
    const std::string spin = row.spin;
    EXPECT_EQ(stored.connections, spin == "connections_spin" ? 12 : 3);
    EXPECT_EQ(stored.retries, spin == "retries_spin" ? 12 : 7);
    // The field counts KiB and the setting bytes: 12 is stored as 12288, and an untouched 300k
    // reads as 307200. The two fields that were not mended must keep their stored values.
    EXPECT_EQ(stored.max_rate, spin == "max_rate_spin" ? 12 * 1024u : 300 * 1024u);
}

const char* const connections_said = "Connections: a whole number from 1 to 16";
const char* const retries_said = "Retries: a whole number from 0 to 100";
const char* const rate_said = "Rate limit: a whole number of KiB/s from 0 to 4194304, 0 for none";

// Most rows lie one step outside a bound, such as 0, 101 or 4194305, since that is where a wrong
// comparison would show. The empty text is no number at all. Both ways of finishing a field occur
// for too low and for too high values.
INSTANTIATE_TEST_SUITE_P(
    Fields, OutOfRange,
    testing::Values(out_of_range_case{"ninety_nine_connections", "connections_spin", "99", leave_field, connections_said},
                    out_of_range_case{"no_connection", "connections_spin", "0", press_enter, connections_said},
                    out_of_range_case{"negative_retries", "retries_spin", "-1", leave_field, retries_said},
                    out_of_range_case{"retries_over_the_top", "retries_spin", "101", press_enter, retries_said},
                    out_of_range_case{"retries_emptied", "retries_spin", "", leave_field, retries_said},
                    out_of_range_case{"rate_over_the_top", "max_rate_spin", "4194305", leave_field, rate_said},
                    out_of_range_case{"negative_rate", "max_rate_spin", "-5", press_enter, rate_said}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST_F on a fixture with parameters, so GetParam() must not be called here. Retries is
// spoilt first, yet Connections is named: the order of the fields decides and not that of typing.
// Mending one brings up the other.
TEST_F(OutOfRange, TheFirstFieldOutOfRangeIsSaidAndAStoredValueShowsAgainWhenReopened) {
    start(settings_text(downloads()) + with_download(3, 7));
    activate("menu_file_settings");
    gtk_entry_set_text(GTK_ENTRY(widget("retries_spin")), "500");
    gtk_entry_set_text(GTK_ENTRY(widget("connections_spin")), "40");
    EXPECT_EQ(problem(), connections_said);
    gtk_entry_set_text(GTK_ENTRY(widget("connections_spin")), "16");
    EXPECT_EQ(problem(), retries_said);
    close_by_frame(widget("settingswindow"));
    activate("menu_file_settings");
    EXPECT_EQ(entry("connections_spin"), "3");
    EXPECT_EQ(entry("retries_spin"), "7");
    EXPECT_EQ(problem(), "");
}

// The interface description's adjustments are the settings' own default and bounds.
TEST_F(DownloadSettings, TheSpinButtonsAgreeWithTheSettings) {
    start();
    // The bounds are written down twice, in the interface description and in the code, and this
    // keeps the two from drifting apart. The settings window is not opened, because filling in the
    // stored values would hide the description's own.
    const std::pair<const char*, klipsa::setting_range> spins[] = {{"connections_spin", klipsa::connections_range},
                                                                   {"retries_spin", klipsa::retries_range}};
    for (const auto& [name, range] : spins) {
        double lowest = 0;
        double highest = 0;
        gtk_spin_button_get_range(GTK_SPIN_BUTTON(widget(name)), &lowest, &highest);
        EXPECT_EQ(lowest, range.lowest) << name;
        EXPECT_EQ(highest, range.highest) << name;
        EXPECT_EQ(spin(name), range.fallback) << name << " as the description sets it, before the window is shown";
    }
}

TEST_F(DownloadSettings, TheRateFieldAgreesWithTheSettings) {
    start();
    double lowest = 0;
    double highest = 0;
    gtk_spin_button_get_range(GTK_SPIN_BUTTON(widget("max_rate_spin")), &lowest, &highest);
    EXPECT_EQ(lowest, 0);
    // The range is held in bytes and the field in rate_field_unit, so both its top and its default
    // are divided before they are compared.
    EXPECT_EQ(highest, klipsa::max_rate_range.highest / klipsa::rate_field_unit);
    EXPECT_EQ(spin("max_rate_spin"), klipsa::max_rate_range.fallback / klipsa::rate_field_unit);
}

struct rate_field_case {
    const char* name;
    const char* stored;  // max_rate in the file, or none
    int shown;           // KiB/s
    // The type is signed for the sake of -1, since 0 is a real entry that takes the limit away.
    int typed;           // -1: left as shown
    const char* written; // the max_rate line after Close, or none
};

void PrintTo(const rate_field_case& row, std::ostream* out) { *out << row.name; }

class RateField : public DownloadSettings, public testing::WithParamInterface<rate_field_case> {};

// The field shows whole KiB while the file may hold bytes. Close must therefore write the rate
// only if it was changed, or opening and closing the window would already round it.
TEST_P(RateField, ShowsKibAndStoresOnlyWhatWasChanged) {
    const rate_field_case& row = GetParam();
    std::string section = with_download(3, 7);
    // Without a stored rate the line is left out altogether, which is not the same as a rate of 0.
    if (row.stored)
        section += std::string("max_rate = ") + row.stored + "\n";
    start(settings_text(downloads()) + section);
    activate("menu_file_settings");
    EXPECT_EQ(spin("max_rate_spin"), row.shown);
    if (row.typed >= 0)
        set_spin("max_rate_spin", row.typed);
    EXPECT_EQ(press_close(), "");
    const std::string text = read_file(settings_file());
    const size_t at = text.find("max_rate = ");
    if (!row.written) {
        EXPECT_EQ(at, std::string::npos) << text;
    } else {
        ASSERT_NE(at, std::string::npos) << text;
        // Cuts out the text from the key to the end of its line, so the spelling with its unit is
        // compared and not just the value.
        EXPECT_EQ(text.substr(at, text.find('\n', at) - at), std::string("max_rate = ") + row.written);
    }
    EXPECT_EQ(stored_download(), std::make_pair(3, 7));
}

// 1500 bytes are 1.46 KiB and show as 1; left alone the file keeps 1500, and changed to 3 it gets
// 3k. 99999999 is clamped to 4194304 KiB, which is a whole 4096 MiB and so is written as 4096M,
// while 512 stays 512k. Taking a rate away writes 0 and does not remove the line.
INSTANTIATE_TEST_SUITE_P(
    Rates, RateField,
    testing::Values(rate_field_case{"none_in_the_file_stays_none", nullptr, 0, -1, nullptr},
                    rate_field_case{"typed_into_a_file_without_one", nullptr, 0, 512, "512k"},
                    rate_field_case{"whole_mib", "2M", 2048, -1, "2M"},
                    rate_field_case{"bytes_untouched_stay_bytes", "1500", 1, -1, "1500"},
                    rate_field_case{"bytes_changed_become_kib", "1500", 1, 3, "3k"},
                    rate_field_case{"taken_away", "300k", 300, 0, "0"},
                    rate_field_case{"beyond_the_field", nullptr, 0, 99999999, "4096M"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadSettings, FrameCloseDiscardsThem) {
    const std::string settings = settings_text(downloads()) + with_download(2, 9);
    start(settings);
    activate("menu_file_settings");
    set_spin("connections_spin", 12);
    set_spin("retries_spin", 50);
    close_by_frame(widget("settingswindow"));
    EXPECT_EQ(read_file(settings_file()), settings);
    activate("menu_file_settings");
    EXPECT_EQ(spin("connections_spin"), 2);
    EXPECT_EQ(spin("retries_spin"), 9);
}

// The labels are listed too, since they must grey out along with their fields.
const char* const converter_fields[] = {"convertcmd_label", "convertcmdentry", "fextension_label",
                                        "fextension_entry", "deletesourcefilebutton"};

// The parameter is the stored state of Convert, so the tests cover switching it both on and off.
class ConverterFields : public SettingsWindow, public testing::WithParamInterface<bool> {};

// The converter's fields count only while Convert is on: insensitive while it is off, at once when it changes.
TEST_P(ConverterFields, FollowConvert) {
    const bool convert = GetParam();
    start(settings_text(downloads(), convert ? "yes" : "no"));
    activate("menu_file_settings");
    for (const char* name : converter_fields)
        EXPECT_EQ(sensitive(name), convert) << name << " as the window opens";
    // No main loop runs between this and the checks, so the fields have to follow within the
    // signal itself.
    tick("convertbutton", !convert);
    for (const char* name : converter_fields)
        EXPECT_EQ(sensitive(name), !convert) << name << " once Convert is switched";
    // Convert must stay usable when it is off, or it could not be switched on again.
    EXPECT_TRUE(sensitive("convertbutton"));
    close_by_frame(widget("settingswindow"));
    activate("menu_file_settings");
    // The discarded switch must be undone for the fields as well as for the button.
    for (const char* name : converter_fields)
        EXPECT_EQ(sensitive(name), convert) << name << " reopened after the edit was discarded";
}

INSTANTIATE_TEST_SUITE_P(Stored, ConverterFields, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "convert_on" : "convert_off"); });

// With the cursor at the end, an entry too narrow for its text scrolls it.
TEST_F(SettingsWindow, TheDefaultCommandIsShownWhole) {
    start("");
    activate("menu_file_settings");
    GtkWidget* command = widget("convertcmdentry");
    ASSERT_EQ(entry("convertcmdentry"), "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o");
    // The entry must be on the screen with its final width before its scrolling means anything.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(command); }));
    // A position of -1 stands for the end of the text, which makes a narrow entry scroll.
    gtk_editable_set_position(GTK_EDITABLE(command), -1);
    // Runs the main loop for 100 ms, so that a pending layout can still move the text before it is
    // measured.
    pump_until([] { return false; }, 100ms);
    // Starts at -1, so a value that was never filled in cannot pass for 0.
    gint scrolled = -1;
    g_object_get(command, "scroll-offset", &scrolled, nullptr);
    EXPECT_EQ(scrolled, 0);
}

// The dialog can be left by its frame or by a response, and both must hide it. Opening it again in
// between shows that the first way did not destroy it.
TEST_F(SettingsWindow, TheAboutDialogHidesWhenClosed) {
    start();
    activate("menu_help_info");
    ASSERT_TRUE(visible("aboutdialog"));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(widget("aboutdialog"))), "xklipsa");
    EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(widget("aboutdialog"))), klipsa::build::version);
    close_by_frame(widget("aboutdialog"));
    EXPECT_FALSE(visible("aboutdialog"));
    activate("menu_help_info");
    ASSERT_TRUE(visible("aboutdialog"));
    gtk_dialog_response(GTK_DIALOG(widget("aboutdialog")), GTK_RESPONSE_CANCEL);
    EXPECT_FALSE(visible("aboutdialog"));
}

}  // namespace
