/*
 * Checks the wording of a transfer's progress on two levels: transfer_status as a function from
 * numbers to text, run over a table, and download_status writing into a real GtkLabel. The second
 * adds the segment count of a stream.
 */
#include "download_status.h"
#include "status_text.h"
#include "text/transfer_status.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace std::chrono_literals;

namespace {

struct transfer_case {
    const char* name;
    uint64_t arrived;
    uint64_t total;
    std::optional<double> rate;
    // Expected as h:mm:ss from an hour on: 3723 s is 3600 + 2 * 60 + 3, so 1:02:03, while 16 s is
    // 0:16.
    std::optional<std::chrono::seconds> left;
    const char* text;
};

void PrintTo(const transfer_case& c, std::ostream* out) { *out << c.arrived << " of " << c.total; }

class TransferStatus : public testing::TestWithParam<transfer_case> {};

TEST_P(TransferStatus, TellsSizesRateAndTimeLeft) {
    const transfer_case& c = GetParam();
    EXPECT_EQ(klipsa::transfer_status(c.arrived, c.total, c.rate, c.left, klipsa::desktop_size), c.text);
}

// GLib writes a no-break space between a size and its unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferStatus,
    testing::Values(
        transfer_case{"all_known", 12300000, 45600000, 2100000.0, 16s, "12.3\u00a0MB of 45.6\u00a0MB, 2.1\u00a0MB/s, 0:16 left"},
        transfer_case{"no_rate_yet", 512, 1000, std::nullopt, std::nullopt, "512 bytes of 1.0\u00a0kB"},
        transfer_case{"a_rate_of_nothing_has_no_time_left", 1, 300000, 0.0, std::nullopt, "1 byte of 300.0\u00a0kB"},
        transfer_case{"rate_rounded_to_whole_bytes", 1000, 4000, 999.6, 3s, "1.0\u00a0kB of 4.0\u00a0kB, 1.0\u00a0kB/s, 0:03 left"},
        transfer_case{"hours_left", 5000000, 2000000000, 500000.0, 3723s,
                      "5.0\u00a0MB of 2.0\u00a0GB, 500.0\u00a0kB/s, 1:02:03 left"}),
    [](const testing::TestParamInfo<transfer_case>& info) { return std::string(info.param.name); });

// The line under the bar: a stream's segment after the sizes, a single file as it always was.
TEST(DownloadStatus, TellsAStreamsSegmentAfterTheSizes) {
    GtkWidget* label = gtk_label_new("");
    // A new widget has a floating reference; sinking it makes the test the owner, which the unref
    // at the end pairs with.
    g_object_ref_sink(label);
    klipsa::download_progress stream;
    stream.arrived = 1000;
    stream.total = 4000;
    stream.segments_done = 2;
    stream.segments_total = 4;
    klipsa::download_progress file = stream;
    // Zero segments mark a single file, for which the segment part is left out.
    file.segments_done = file.segments_total = 0;
    klipsa::download_progress listed;  // the list is read, no byte has come
    listed.segments_total = 4;
    const auto shown = [&](const klipsa::download_progress& progress) {
        // A fresh object for each call polls once, so no rate carries over from the progress
        // before.
        klipsa::download_status status(label);
        status.poll(progress);
        return std::string(gtk_label_get_text(GTK_LABEL(label)));
    };
    // The number shown is the segment under way, one more than those done: 2 done gives 3.
    EXPECT_EQ(shown(stream), "1.0\u00a0kB of 4.0\u00a0kB, segment 3 of 4");
    EXPECT_EQ(shown(file), "1.0\u00a0kB of 4.0\u00a0kB");
    EXPECT_EQ(shown(listed), "segment 1 of 4");
    g_object_unref(label);
}

}  // namespace
