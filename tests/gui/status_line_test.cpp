#include "gui_test_support.h"

#include <re2/re2.h>

#include <algorithm>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

void record_label(GObject* label, GParamSpec*, gpointer texts) {
    static_cast<std::vector<std::string>*>(texts)->push_back(gtk_label_get_text(GTK_LABEL(label)));
}

class StatusLine : public gui_test {
protected:
    // Downloads watch(id) and returns every text the status line showed, in order.
    std::vector<std::string> shown_while_downloading(const std::string& id) {
        std::vector<std::string> shown;
        const gulong watcher = g_signal_connect(widget("dstatus_label"), "notify::label", G_CALLBACK(record_label),
                                                &shown);
        printed([&] { download(watch(id)); });
        g_signal_handler_disconnect(widget("dstatus_label"), watcher);
        return shown;
    }
    static bool any_matches(const std::vector<std::string>& texts, const std::string& pattern) {
        const RE2 wanted(pattern);
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return RE2::FullMatch(t, wanted); });
    }
    static std::string joined(const std::vector<std::string>& texts) {
        std::string all;
        for (const std::string& t : texts)
            all += "\n  \"" + t + "\"";
        return all;
    }
};

TEST_F(StatusLine, TellsSizesThenRateAndTimeLeftDuringACappedDownload) {
    add_ranged_video("capped", "size=300000&rate=100000");
    start();
    const auto began = std::chrono::steady_clock::now();
    const std::vector<std::string> shown = shown_while_downloading("capped");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_EQ(texts.back(), english::finished);
    const std::string size = R"([0-9.]+\x{a0}kB)";
    EXPECT_TRUE(any_matches(shown, size + R"( of 300\.0\x{a0}kB)")) << joined(shown);
    EXPECT_TRUE(any_matches(shown, size + R"( of 300\.0\x{a0}kB, )" + size + R"(/s, 0:0[0-9] left)")) << joined(shown);
    EXPECT_EQ(shown.back(), "") << "emptied when the download has ended";
    // About twice a second, not at every look at the worker; the first and the emptying come on top.
    EXPECT_LE(shown.size(), static_cast<size_t>(took.count() / 500 + 2)) << took.count() << " ms:" << joined(shown);
}

TEST_F(StatusLine, CountsDownWhileWaitingToRetry) {
    add_ranged_video("busy", "size=20000&busy=1&status=503&retry_after=3");
    start();
    const std::vector<std::string> shown = shown_while_downloading("busy");
    ASSERT_EQ(texts.back(), english::finished);
    // The settings of the test allow one retry: two attempts in all.
    const RE2 waiting(R"(Connection lost, trying again in ([0-9]+) s \(attempt 2 of 2\))");
    const RE2 arriving(R"(.* of 20\.0\x{a0}kB.*)");
    std::vector<int> seconds;
    for (const std::string& text : shown) {
        int left = 0;
        if (RE2::FullMatch(text, waiting, &left))
            seconds.push_back(left);
        else
            EXPECT_TRUE(text.empty() || RE2::FullMatch(text, arriving)) << '"' << text << "\" among" << joined(shown);
    }
    ASSERT_FALSE(seconds.empty()) << joined(shown);
    EXPECT_LE(seconds.front(), 3) << "the server asked for 3 s";
    EXPECT_TRUE(std::is_sorted(seconds.rbegin(), seconds.rend())) << "it counts down" << joined(shown);
    EXPECT_GE(seconds.front(), 2) << joined(shown);
    EXPECT_EQ(seconds.back(), 1) << joined(shown);
    EXPECT_EQ(shown.back(), "");
}

}  // namespace
