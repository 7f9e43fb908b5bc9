// The graphical program in German: what goes through the catalog comes out
// translated; the fixed console lines of the single flow stay as they are.
#include "gui_test_support.h"
#include "status_line_cases.h"

#include "status_text.h"
#include "text/transfer_status.h"
#include "text/translation.h"
#include "window_view.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

// The first progress bar text of a single download, and expected even when the address is empty.
const std::string fetching = "Hole Videoinformationen...";

// The catalogs staged beside the programs, bound once for the whole program.
class German : public gui_test {
protected:
    // LC_ALL and LC_MESSAGES outrank LANG, so a value left in the caller's environment would keep
    // German from being chosen. LANGUAGE is the list gettext itself looks at. The translation is
    // set up while the working directory is the one the programs are built into, where the staged
    // catalogs lie in "po".
    static void SetUpTestSuite() {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "de_DE.UTF-8", 1);
        setenv("LANGUAGE", "de", 1);
        const working_directory staged(KLIPSA_BIN_DIR);
        klipsa::setup_translation();
    }
    // A fatal failure here keeps the test body from running, so a catalog taken from elsewhere
    // shows up as such and not as a row of wrong texts.
    void SetUp() override { ASSERT_EQ(klipsa::catalog_dir(), std::string(KLIPSA_BIN_DIR) + "/po"); }

    // Returns what the flow printed. The click inside download() comes back only when the flow has
    // ended, so callers can compare texts right after this.
    std::string run_single(const std::string& address) {
        return printed([&] { download(address); });
    }
};

// One watch id and what its flow must show. Both lists are compared for equality, so a text too
// many fails as surely as a missing one.
struct single_case {
    const char* id;
    std::vector<std::string> texts;
    // The console lines between "Trying to download" and the closing "----";
    // %(folder)s stands for the download folder.
    std::vector<std::string> lines;
};

// GoogleTest finds this by its name and argument type and names the case by its id in failure
// messages.
void PrintTo(const single_case& c, std::ostream* out) { *out << c.id; }

class GermanSingleFlow : public German, public testing::WithParamInterface<single_case> {};

// The opening line holds the address of the local server, so the expected lines are put together
// at run time around those of the case.
TEST_P(GermanSingleFlow, ShowsGermanTextsAndPrintsTheFixedLinesInEnglish) {
    start();
    const std::string address = watch(GetParam().id);
    const std::vector<std::string> printed = lines_of(run_single(address));
    EXPECT_EQ(texts, GetParam().texts);
    std::vector<std::string> expected{"----", "Versuche " + address + " herunterzuladen"};
    // The download folder lies in a fresh HOME for each test, so the cases carry a placeholder
    // that is filled in here.
    for (const std::string& line : GetParam().lines)
        expected.push_back(klipsa::fill(line, {{"folder", downloads()}}));
    expected.push_back("----");
    EXPECT_EQ(printed, expected);
}

// "gone" fails before any file is fetched, so its bar goes from fetching straight to the refusal.
// For "cut" the server announces 50000 bytes and sends 1000: the size line counts 1024 bytes to
// the KB and drops the fraction (50000 / 1024 = 48.8, shown as 48), while the reason gives plain
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Flows, GermanSingleFlow,
    testing::Values(single_case{"abc123",
                                {fetching, "Lade Video herunter...", "Download abgeschlossen."},
                                {"Saving file as \"%(folder)s/Test video.flv\"...", "Filesize: 300 KB"}},
                    single_case{"gone",
                                {fetching, "Falsche URL / nicht unterstütztes Videoportal"},
                                {"Videodatei nicht herunterladbar: 404 Not Found",
                                 "Kein Video auf dieser Seite: Sie wird vielleicht von einem Skript aufgebaut, oder "
                                 "das Video ist geschützt"}},
                    // The reason our own code gives is translated; libcurl's messages are not.
                    single_case{"cut",
                                {fetching, "Lade Video herunter...", "Download fehlgeschlagen"},
                                {"Saving file as \"%(folder)s/Test video.flv\"...", "Filesize: 48 KB",
                                 "Download fehlgeschlagen: Inhalt vorzeitig abgebrochen: 1000 von 50000 Bytes"}}),
    [](const testing::TestParamInfo<single_case>& info) { return std::string(info.param.id); });

// The bar still shows the fetching text first, but the console stays empty, without even the
// "----" lines.
TEST_F(German, AnEmptyAddressIsRefused) {
    start();
    EXPECT_EQ(run_single(""), "");
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, "Keine URL angegeben"}));
}

// Unlike in the single flow, the lines for saving and for the file size are translated here; only
// the " selected" line stays English. The fetching text is expected twice, the second time between
// the end of the only video and the closing count.
TEST_F(German, TheListFlowTranslatesItsConsoleLines) {
    start();
    const std::string list = home.file("videos.txt");
    write_file(list, watch("abc123") + "\n");
    const std::string out = printed([&] { open_list(list); });
    EXPECT_EQ(texts, (std::vector<std::string>{"Lade eine Liste herunter...", fetching, "Lade Video 1 herunter",
                                               "Download #1 abgeschlossen", fetching, "1 von 1 erfolgreich"}));
    EXPECT_EQ(lines_of(out),
              (std::vector<std::string>{list + " selected", "-----", "----",
                                        "Versuche " + watch("abc123") + " herunterzuladen",
                                        "Speichere Datei als \"" + downloads() + "/Test video.flv\"...",
                                        "Dateigröße: 300 KB", "----",
                                        "-----"}));
}

// The limits are raised before start(), which hands them to the gui. With the short ones the flow
// could give up on the silent server by itself, and the test would not see the stop.
TEST_F(German, AStopIsShownAndPrinted) {
    limits.stall = 30s;
    limits.exchange = 30s;
    server.on("/watch", [](const fake::request&, fake::reply_channel& channel) { channel.stall(30s); });
    start();
    // The flow handles events while it waits, which lets this timer fire in the middle of
    // run_single(). Returning TRUE keeps it going, so Stop is pressed every 50 ms and no single
    // press has to hit the right moment. The lambda captures nothing, as a GLib callback must, and
    // gets the gui through its data pointer.
    const guint timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            gtk_button_clicked(GTK_BUTTON(static_cast<klipsa::gui*>(data)->widget("mainStop_button")));
            return TRUE;
        },
        app.get());
    const std::string address = watch("abc123");
    const std::vector<std::string> out = lines_of(run_single(address));
    // The timer holds a bare pointer to the gui, so it has to be gone before the fixture destroys
    // the gui.
    g_source_remove(timer);
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, "Download gestoppt"}));
    EXPECT_EQ(out, (std::vector<std::string>{"----", "Versuche " + address + " herunterzuladen", "Download gestoppt",
                                             "----"}));
}

TEST_F(German, TheConverterCommandIsExplained) {
    start();
    // GTK returns a newly allocated string here, or null when there is no tooltip; the pointer
    // type frees it.
    const klipsa::gchar_ptr tip(gtk_widget_get_tooltip_text(widget("convertcmdentry")));
    ASSERT_NE(tip, nullptr);
    EXPECT_STREQ(tip.get(),
                 "Das Programm und seine Argumente, an Leerzeichen in Wörter geteilt; keine Shell ist beteiligt, "
                 "Anführungszeichen und Backslashes gelten also so, wie sie stehen. In jedem Wort steht %i für die "
                 "heruntergeladene Datei, %o für die umgewandelte Datei und %t für den Titel des Videos, sodass "
                 "ein Dateiname mit Leerzeichen ein Wort bleibt.");
}

// Lets GLib write the size, so the expected text follows the unit and decimal sign that GLib uses
// where the test runs. The string is copied before the temporary owner frees it.
std::string size_text(uint64_t bytes) { return klipsa::gchar_ptr(g_format_size(bytes)).get(); }

TEST_F(German, TheStatusLineIsTranslated) {
    using klipsa::desktop_size;
    // Without a rate and a remaining time the status ends after the two sizes.
    EXPECT_EQ(klipsa::transfer_status(1000, 4000, std::nullopt, std::nullopt, desktop_size),
              size_text(1000) + " von " + size_text(4000));
    // With 3000 bytes left at 1000 bytes a second, the three seconds handed in are written as
    // 0:03.
    EXPECT_EQ(klipsa::transfer_status(1000, 4000, 1000.0, 3s, desktop_size),
              size_text(1000) + " von " + size_text(4000) + ", " + size_text(1000) + "/s, noch 0:03");
    // A wait of 2500 ms is told as 3 s, not cut down to 2.
    EXPECT_EQ(klipsa::retry_status(2500ms, 2, 6), "Verbindung verloren, neuer Versuch in 3 s (Versuch 2 von 6)");
}

class GermanStatusLine : public German, public testing::WithParamInterface<status_line_case> {};

// Shows a step on the view directly, without running a flow; start() must come first because the
// view refers to the gui.
TEST_P(GermanStatusLine, TellsWhyTheStepFailed) {
    start();
    klipsa::window_view view(*app, klipsa::flow_kind::single, 1);
    klipsa::video_facts facts;
    facts.path = "/v/Trailer.flv";
    facts.why = GetParam().why;
    // Whatever the step prints is captured and dropped; only the status line counts here.
    printed([&] { view.show(GetParam().step, facts); });
    EXPECT_EQ(status_line(), GetParam().german);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GermanStatusLine, testing::ValuesIn(status_line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same facts are shown for two steps in turn: the stopped one tells the sizes, the finished
// one only the file and its folder.
TEST_F(German, TheStatusLineTellsWhatIsKeptAndWhereTheFileIs) {
    start();
    klipsa::window_view view(*app, klipsa::flow_kind::single, 1);
    klipsa::video_facts facts;
    facts.path = "/v/Trailer.flv";
    facts.progress.arrived = 1200000;
    facts.progress.total = 3000000;
    printed([&] { view.show(klipsa::video_step::download_stopped, facts); });
    // Sizes count in powers of ten, so 1200000 bytes become 1,2 MB. A no-break space stands
    // between number and unit.
    EXPECT_EQ(status_line(), "1,2\u00a0MB von 3,0\u00a0MB behalten; Herunterladen setzt den Download fort");
    printed([&] { view.show(klipsa::video_step::downloaded, facts); });
    // The path is split for the reader: /v/Trailer.flv gives the name Trailer.flv and the folder
    // /v.
    EXPECT_EQ(status_line(), "Gespeichert als Trailer.flv in /v");
}

// Adds the label's new text to the vector behind the data pointer, which has to outlive the signal
// connection.
void record_label(GObject* label, GParamSpec*, gpointer texts) {
    static_cast<std::vector<std::string>*>(texts)->push_back(gtk_label_get_text(GTK_LABEL(label)));
}

// The line under the bar writes its numbers as a German reader does, with "," before the fraction.
TEST_F(German, TheStatusLineWritesNumbersTheGermanWay) {
    // The size given here is the total that the patterns below expect as 300,0 kB.
    add_ranged_video("capped", "size=300000&rate=100000");
    start();
    std::vector<std::string> shown;
    const gulong watcher =
        g_signal_connect(widget("dstatus_label"), "notify::label", G_CALLBACK(record_label), &shown);
    printed([&] { download(watch("capped")); });
    // The vector is local to this test while the label lives on until the fixture is torn down, so
    // the handler must not stay connected.
    g_signal_handler_disconnect(widget("dstatus_label"), watcher);
    ASSERT_EQ(texts.back(), "Download abgeschlossen.");
    // Gathers every text seen, so that a failed match shows what was there instead.
    std::string all;
    for (const std::string& text : shown)
        all += "\n  \"" + text + "\"";
    // One match among all the texts is enough, since the amounts shown depend on timing, but the
    // pattern must cover the whole text.
    const auto any_matches = [&](const std::string& pattern) {
        const RE2 wanted(pattern);
        return std::any_of(shown.begin(), shown.end(), [&](const std::string& t) { return RE2::FullMatch(t, wanted); });
    };
    // The unit is GLib's, which its German catalog writes "KB".
    const std::string size = R"([0-9]+,[0-9]\x{a0}[kK]B)";
    // The first pattern is a text without speed or time left, the second one with both.
    EXPECT_TRUE(any_matches(size + R"( von 300,0\x{a0}[kK]B - Test video)")) << all;
    EXPECT_TRUE(any_matches(size + R"( von 300,0\x{a0}[kK]B, )" + size + R"(/s, noch 0:0[0-9] - Test video)")) << all;
}

// The range is said in German, with the numbers as the field takes them.
TEST_F(German, ANumberOutOfRangeSaysItsRange) {
    start();
    activate("menu_file_settings");
    gtk_entry_set_text(GTK_ENTRY(widget("connections_spin")), "99");
    gtk_widget_activate(widget("connections_spin"));
    // The number stays as typed instead of being pulled back to 16, so the user can see what the
    // message is about.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("connections_spin"))), "99");
    ASSERT_TRUE(visible("settings_problem_label"));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("settings_problem_label"))),
                 "Verbindungen: eine ganze Zahl von 1 bis 16");
    // Each field is put right before the next one gets a bad value, so the message can only be
    // about the new one. From here on changing the text is enough; no Enter is needed.
    gtk_entry_set_text(GTK_ENTRY(widget("connections_spin")), "4");
    gtk_entry_set_text(GTK_ENTRY(widget("max_rate_spin")), "5000000");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("settings_problem_label"))),
                 "Ratengrenze: eine ganze Zahl in KiB/s von 0 bis 4194304, 0 für keine");
    gtk_entry_set_text(GTK_ENTRY(widget("max_rate_spin")), "0");
    gtk_entry_set_text(GTK_ENTRY(widget("retries_spin")), "-1");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("settings_problem_label"))),
                 "Wiederholungen: eine ganze Zahl von 0 bis 100");
}

// Buttons, menu items, labels and windows keep their text in different places, so each case brings
// the function that reads it.
struct label_case {
    const char* widget;
    const char* (*text)(GtkWidget* widget);
    const char* german;
};

void PrintTo(const label_case& c, std::ostream* out) { *out << c.widget; }

const char* button_label(GtkWidget* widget) { return gtk_button_get_label(GTK_BUTTON(widget)); }
// A menu item has no text of its own; it is a container whose child is the label.
const char* item_label(GtkWidget* widget) { return gtk_label_get_label(GTK_LABEL(gtk_bin_get_child(GTK_BIN(widget)))); }
// Gives the label as it was set, with the underscore of its mnemonic, which gtk_label_get_text
// would leave out. The string belongs to the widget and must not be freed.
const char* label_text(GtkWidget* widget) { return gtk_label_get_label(GTK_LABEL(widget)); }
const char* window_title(GtkWidget* widget) { return gtk_window_get_title(GTK_WINDOW(widget)); }

class GermanInterface : public German, public testing::WithParamInterface<label_case> {};

TEST_P(GermanInterface, TheDescriptionIsTranslated) {
    start();
    const char* shown = GetParam().text(widget(GetParam().widget));
    // A button or window without a text gives null, which must end the test before the comparison.
    ASSERT_NE(shown, nullptr);
    EXPECT_STREQ(shown, GetParam().german);
}

// The underscores are part of what is compared, so a moved access key fails too: "ö_ffnen" puts it
// on the f. The widget names double as test names, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Widgets, GermanInterface,
    testing::Values(label_case{"menu_file", item_label, "_Datei"},
                    label_case{"menu_file_open", item_label, "Liste ö_ffnen..."},
                    label_case{"menu_file_settings", item_label, "_Einstellungen"},
                    label_case{"url_label", label_text, "_Adresse der Videoseite:"},
                    label_case{"mainDownload_button", button_label, "Herunter_laden"},
                    label_case{"mainOpenFolder_button", button_label, "_Ordner öffnen"},
                    label_case{"listRetry_button", button_label, "Fehlgeschlagene _wiederholen"},
                    label_case{"mainStop_button", button_label, "_Stopp"},
                    label_case{"connections_label", label_text, "_Parallele Verbindungen je Download:"},
                    label_case{"retries_label", label_text, "_Wiederholungen nach einem Verbindungsabbruch:"},
                    label_case{"filechooserdialog", window_title, "Eine Liste von Videoseiten-Adressen öffnen"},
                    label_case{"settingswindow", window_title, "xklipsa-Einstellungen"},
                    label_case{"convertbutton", button_label, "Jedes Video nach dem Herunterladen _umwandeln"},
                    label_case{"deletesourcefilebutton", button_label, "Videodatei nach dem Umwandeln _löschen"}),
    [](const testing::TestParamInfo<label_case>& info) { return std::string(info.param.widget); });

}  // namespace
