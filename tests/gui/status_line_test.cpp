/*
 * Checks the text under the progress bar in two ways: by running downloads through the window, and
 * by handing steps and facts straight to a window_view. Where the order of texts matters, a
 * handler on the label's notify signal records each change into a vector; elsewhere the line is
 * read once the step is over. Each test calls start() before it touches a widget or builds a view.
 */
#include "gui_test_support.h"
#include "status_line_cases.h"

#include "status_text.h"
#include "window_view.h"

#include <re2/re2.h>

#include <algorithm>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

// Handler for notify::label; the last argument is the address of the vector given at connection,
// which has to outlive the connection. The label owns the returned characters, so they are copied
// into a std::string before the next change replaces them.
void record_label(GObject* label, GParamSpec*, gpointer texts) {
    static_cast<std::vector<std::string>*>(texts)->push_back(gtk_label_get_text(GTK_LABEL(label)));
}

class StatusLine : public gui_test {
protected:
    // Downloads watch(id) and returns every text the status line showed, in order.
    std::vector<std::string> shown_while_downloading(const std::string& id) {
        std::vector<std::string> shown;
        // Records changes from here on; a text already in the label is not in the list until
        // something sets it again.
        const gulong watcher = g_signal_connect(widget("dstatus_label"), "notify::label", G_CALLBACK(record_label),
                                                &shown);
        printed([&] { download(watch(id)); });
        // The handler holds the address of a local vector, so it must be gone before this function
        // returns, or the next change of the label would write through a stale pointer.
        g_signal_handler_disconnect(widget("dstatus_label"), watcher);
        return shown;
    }
    // The pattern has to cover a whole text, not just a part of it, so each caller spells out the
    // title at the end as well.
    static bool any_matches(const std::vector<std::string>& texts, const std::string& pattern) {
        const RE2 wanted(pattern);
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return RE2::FullMatch(t, wanted); });
    }
    // Puts each text in quotes on its own line for failure messages, so that an empty one can
    // still be seen.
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
    // In a raw string the escape reaches RE2 untouched, which reads \x{a0} as the no-break space
    // between number and unit.
    const std::string size = R"([0-9.]+\x{a0}kB)";
    // The video's title after the numbers, so a narrow window cuts the title, never them.
    EXPECT_TRUE(any_matches(shown, size + R"( of 300\.0\x{a0}kB - Test video)")) << joined(shown);
    EXPECT_TRUE(any_matches(shown, size + R"( of 300\.0\x{a0}kB, )" + size + R"(/s, 0:0[0-9] left - Test video)"))
        << joined(shown);
    EXPECT_EQ(shown.back(), "Saved as Test video.flv in " + downloads()) << "where the file is, once it has ended";
    // About twice a second, not at every look at the worker; the first, the emptying and the saved line come on top.
    EXPECT_LE(shown.size(), static_cast<size_t>(took.count() / 500 + 3)) << took.count() << " ms:" << joined(shown);
}

TEST_F(StatusLine, CountsDownWhileWaitingToRetry) {
    add_ranged_video("busy", "size=20000&busy=1&status=503&retry_after=3");
    start();
    std::vector<std::string> shown = shown_while_downloading("busy");
    ASSERT_EQ(texts.back(), english::finished);
    // The settings of the test allow one retry: two attempts in all.
    const RE2 waiting(R"(Connection lost, trying again in ([0-9]+) s \(attempt 2 of 2\) - Test video)");
    const RE2 arriving(R"(.* of 20\.0\x{a0}kB.* - Test video)");
    std::vector<int> seconds;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Saved as Test video.flv in " + downloads());
    // The saved line is checked and then taken off, so that the loop sees only texts of the
    // transfer and the last check finds the emptied line at the end.
    shown.pop_back();
    for (const std::string& text : shown) {
        int left = 0;
        // A match also stores the captured number in left; a text that is no countdown must be one
        // of the other known forms.
        if (RE2::FullMatch(text, waiting, &left))
            seconds.push_back(left);
        else
            EXPECT_TRUE(text.empty() || text == "Test video" || RE2::FullMatch(text, arriving)) << '"' << text << "\" among" << joined(shown);
    }
    // Guards front() and back() below; a second found also proves that shown still has an entry
    // after the pop.
    ASSERT_FALSE(seconds.empty()) << joined(shown);
    EXPECT_LE(seconds.front(), 3) << "the server asked for 3 s";
    // Read backwards the numbers must not fall, so 3, 3, 2, 1 passes and 3, 1, 2 fails.
    EXPECT_TRUE(std::is_sorted(seconds.rbegin(), seconds.rend())) << "it counts down" << joined(shown);
    // Together with the upper limit this lets the first reading be 3 or 2, as part of the first
    // second may have passed before it is shown.
    EXPECT_GE(seconds.front(), 2) << joined(shown);
    EXPECT_EQ(seconds.back(), 1) << joined(shown);
    EXPECT_EQ(shown.back(), "") << "emptied when the transfer has ended";
}

// Uses WithParamInterface because gui_test is already a fixture; TestWithParam would bring in a
// second testing::Test base.
class StatusLineAfter : public gui_test, public testing::WithParamInterface<status_line_case> {};

TEST_P(StatusLineAfter, TellsWhyTheStepFailed) {
    start();
    // A stale text makes the test fail if the view leaves the label alone.
    gtk_label_set_text(GTK_LABEL(widget("dstatus_label")), "left from before");
    klipsa::window_view view(*app, klipsa::flow_kind::single, 1);
    klipsa::video_facts facts;
    facts.name = "Trailer.flv";
    facts.path = "/v/Trailer.flv";
    facts.why = GetParam().why;
    printed([&] { view.show(GetParam().step, facts); });
    EXPECT_EQ(status_line(), GetParam().english);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatusLineAfter, testing::ValuesIn(status_line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusLine, TellsWhatAStopKeepsAndWhereAFinishedFileIs) {
    using klipsa::video_step;
    start();
    klipsa::window_view view(*app, klipsa::flow_kind::single, 1);
    klipsa::video_facts facts;
    facts.path = "/v/Trailer.flv";
    facts.converted = "/v/Trailer.mp3";
    facts.progress.arrived = 1200000;
    facts.progress.total = 3000000;
    // Takes facts by reference, so the changes made between the calls below reach the view. One
    // view serves the whole sequence, and the order of the steps matters.
    const auto line_after = [&](video_step step) {
        printed([&] { view.show(step, facts); });
        return status_line();
    };
    // Sizes are formatted by the program's own function, so the test fixes the sentence and not
    // the spelling of the numbers.
    EXPECT_EQ(line_after(video_step::download_stopped),
              klipsa::desktop_size(1200000) + " of " + klipsa::desktop_size(3000000) + " kept; Download continues it");
    facts.progress.total.reset();
    EXPECT_EQ(line_after(video_step::download_stopped), klipsa::desktop_size(1200000) + " kept; Download continues it");
    facts.progress.arrived = 0;
    EXPECT_EQ(line_after(video_step::download_stopped), "") << "nothing is kept";
    EXPECT_EQ(line_after(video_step::downloaded), "Saved as Trailer.flv in /v");
    EXPECT_EQ(line_after(video_step::converting), "Saved as Trailer.flv in /v") << "the video is there meanwhile";
    EXPECT_EQ(line_after(video_step::converted), "Saved as Trailer.mp3 in /v");
    // The line still holds the saved text of the step before, so an empty result proves that it
    // was cleared.
    EXPECT_EQ(line_after(video_step::resolving), "") << "a new video starts with an empty line";
}

// The real flow: the resolver's check of the link meets a 404, the page itself shows no video, and the next
// video clears the line.
TEST_F(StatusLine, TellsTheServersAnswerThenClearsForTheNextVideo) {
    start();
    printed([&] { download(watch("gone")); });
    EXPECT_EQ(texts.back(), "Wrong URL / unsupported video portal") << "the bar's text stays";
    EXPECT_EQ(status_line(), "No video on this page: it may be built by a script, or protected");
    std::vector<std::string> shown;
    // Connected after the first download, so the first entry recorded is the first change made by
    // the second one.
    const gulong watcher =
        g_signal_connect(widget("dstatus_label"), "notify::label", G_CALLBACK(record_label), &shown);
    printed([&] { download(watch("abc123")); });
    g_signal_handler_disconnect(widget("dstatus_label"), watcher);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "");
    EXPECT_EQ(status_line(), "Saved as Test video.flv in " + downloads());
}

}  // namespace
