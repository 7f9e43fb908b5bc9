// The end of a flow told to a user who looks elsewhere: a desktop
// notification through the session bus, and the main window's urgency hint.
#include "gui_test_support.h"

#include "fake_notifications.h"
#include "text/translation.h"

#include <ostream>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

struct ending_case {
    const char* name;
    std::string convert;  // the setting
    const char* watch_id; // a single download of this video, or a list of it when `list`
    bool list;
    std::string summary;
};

void PrintTo(const ending_case& c, std::ostream* out) { *out << c.name; }

class DesktopNotice : public gui_test {
protected:
    void SetUp() override {
        if (!bus_problem().empty())
            GTEST_SKIP() << bus_problem();
        if (!notification_server().problem().empty())
            GTEST_SKIP() << notification_server().problem();
        notification_server().reset({"body"});
    }
    ~DesktopNotice() override {
        if (other_)
            gtk_widget_destroy(other_);
    }

    GtkWindow* main_window() const { return GTK_WINDOW(widget("mainwindow")); }
    bool urgent() const { return gtk_window_get_urgency_hint(main_window()); }
    // Gives the focus to `window`, as a click into it does.
    static bool activate_window(GtkWindow* window) {
        gtk_window_present(window);
        return pump_until([&] { return gtk_window_is_active(window); }, 5s);
    }
    // Another window comes in front of the main window and takes the focus.
    void put_behind_another() {
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main_window())); }));
        other_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(other_);
        ASSERT_TRUE(activate_window(GTK_WINDOW(other_))) << "the other window never got the focus";
        ASSERT_FALSE(gtk_window_is_active(main_window()));
    }
    // Runs the flow of the case; returns the address or the list it was about.
    std::string run(const ending_case& c) {
        if (!c.list) {
            download(watch(c.watch_id));
            return watch(c.watch_id);
        }
        const std::string list = home.file("videos.txt");
        write_file(list, watch(c.watch_id) + "\n");
        open_list(list);
        return list;
    }

private:
    GtkWidget* other_ = nullptr;
};

class FlowEnd : public DesktopNotice, public testing::WithParamInterface<ending_case> {};

TEST_P(FlowEnd, IsNotifiedWhenTheWindowIsBehindAnother) {
    start(settings_text(downloads(), GetParam().convert, "cp %i %o"));
    put_behind_another();
    const std::string about = run(GetParam());
    const std::vector<notification> got = notification_server().received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app_name, "xklipsa");
    EXPECT_EQ(got[0].summary, GetParam().summary);
    EXPECT_EQ(got[0].body, about);
    EXPECT_EQ(got[0].desktop_entry, "xklipsa");
    EXPECT_TRUE(urgent());
    // Back at the window, the user has seen it.
    ASSERT_TRUE(activate_window(main_window()));
    EXPECT_FALSE(urgent());
}

TEST_P(FlowEnd, IsNotNotifiedWhileTheWindowIsInUse) {
    start(settings_text(downloads(), GetParam().convert, "cp %i %o"));
    ASSERT_TRUE(activate_window(main_window())) << "the main window never got the focus";
    run(GetParam());
    EXPECT_EQ(texts.back(), GetParam().summary);
    EXPECT_TRUE(notification_server().received().empty());
    EXPECT_FALSE(urgent());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FlowEnd,
    testing::Values(ending_case{"download", "no", "abc123", false, "Download finished."},
                    ending_case{"conversion", "yes", "abc123", false, "Converted file."},
                    ending_case{"failure", "no", "gone", false, "Wrong URL / unsupported video portal"},
                    ending_case{"list", "no", "abc123", true, "1 of 1 successful"}),
    [](const testing::TestParamInfo<ending_case>& info) { return std::string(info.param.name); });

struct markup_case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string body;  // %(address)s stands for the page address up to its "&"
};

void PrintTo(const markup_case& c, std::ostream* out) { *out << c.name; }

class NoticeBody : public DesktopNotice, public testing::WithParamInterface<markup_case> {};

// An address is text, also for a server that reads markup in the body.
TEST_P(NoticeBody, ShowsTheAddressAsItStands) {
    notification_server().reset(GetParam().capabilities);
    start();
    put_behind_another();
    download(watch("abc123") + "&t=<1>");
    const std::vector<notification> got = notification_server().received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, klipsa::fill(GetParam().body, {{"address", watch("abc123")}}));
}

INSTANTIATE_TEST_SUITE_P(Servers, NoticeBody,
                         testing::Values(markup_case{"plain_text", {"body"}, "%(address)s&t=<1>"},
                                         markup_case{"markup", {"body", "body-markup"}, "%(address)s&amp;t=&lt;1&gt;"}),
                         [](const testing::TestParamInfo<markup_case>& info) { return std::string(info.param.name); });

}  // namespace
