// The window on a page whose video is an HLS stream made by ffmpeg: the line under the bar counts the segments
// while they come, and the joined file is saved under the page's title.
#include "gui_test_support.h"

#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace gui_testing;
using namespace klipsa::testing_support;

namespace {

// A clip of 4 s cut into four MPEG-TS segments of 1 s; empty when ffmpeg cannot make them.
const temp_dir* stream_folder() {
    static const std::unique_ptr<temp_dir> folder = [] {
        auto made = std::make_unique<temp_dir>();
        const std::string command =
            "cd '" + made->path() +
            "' && ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=25 -t 4 -c:v libx264 -g 25 "
            "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -f hls -hls_time 1 -hls_playlist_type vod "
            "-hls_segment_filename 's%d.ts' ts.m3u8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !file_exists(made->file("s3.ts")))
            made.reset();
        return made;
    }();
    return folder.get();
}

void record_label(GObject* label, GParamSpec*, gpointer texts) {
    static_cast<std::vector<std::string>*>(texts)->push_back(gtk_label_get_text(GTK_LABEL(label)));
}

class StreamWindow : public gui_test {
protected:
    void SetUp() override {
        if (!stream_folder())
            GTEST_SKIP() << "ffmpeg could not make the HLS stream (is it installed with libx264?)";
        const std::string root = stream_folder()->path();
        server.on("/clip", fake::page("<!DOCTYPE html><html><head><title>Clip</title></head><body>"
                                      "<video src=\"/media/ts.m3u8\"></video></body></html>",
                                      200, "OK", {{"Content-Type", "text/html; charset=utf-8"}}));
        server.on("/media/*", [root](const fake::request& request, fake::reply_channel& reply) {
            const std::string name = request.path().substr(7);
            const bool list = name == "ts.m3u8";
            if (name.find('/') != std::string::npos || !file_exists(root + "/" + name)) {
                reply.answer(404, "Not Found", {}, "");
                return;
            }
            // Each segment takes its time, so that the window is seen counting them.
            if (!list)
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
            reply.answer(200, "OK", {{"Content-Type", list ? "application/vnd.apple.mpegurl" : "video/mp2t"}},
                         read_file(root + "/" + name));
        });
    }
};

TEST_F(StreamWindow, CountsTheSegmentsUnderTheBarAndSavesTheJoinedFile) {
    // One segment at a time: the count moves once per segment.
    start(settings_text(downloads()) + "[download]\nconnections = 1\n");
    std::vector<std::string> shown;
    const gulong watcher =
        g_signal_connect(widget("dstatus_label"), "notify::label", G_CALLBACK(record_label), &shown);
    const std::string address = "http://" + server.address() + "/clip";
    const auto began = std::chrono::steady_clock::now();
    const std::string out = printed([&] { download(address); });
    const auto took = std::chrono::steady_clock::now() - began;
    g_signal_handler_disconnect(widget("dstatus_label"), watcher);

    EXPECT_LT(took, 40s);
    EXPECT_EQ(texts.back(), english::finished) << out;
    std::string all;
    for (const std::string& text : shown)
        all += "\n  \"" + text + "\"";
    const RE2 counting(R"(.*segment [1-4] of 4 - Clip)");
    const auto counted = std::count_if(shown.begin(), shown.end(),
                                       [&](const std::string& text) { return RE2::FullMatch(text, counting); });
    EXPECT_GE(counted, 2) << "the segments were not counted as they came:" << all;
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [](const std::string& text) { return text.find("segment 1 of 4") != std::string::npos; }))
        << all;
    ASSERT_FALSE(shown.empty());
    // ffmpeg is there (it made the stream), so the segments became one MP4.
    EXPECT_EQ(shown.back(), "Saved as Clip.mp4 in " + downloads());
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Clip.mp4"});
    EXPECT_NE(out.find("Saving file as \"" + downloads() + "/Clip\"..."), std::string::npos) << out;
    EXPECT_GT(read_file(downloads() + "/Clip.mp4").size(), 10000u);
    EXPECT_TRUE(sensitive("mainDownload_button"));
    EXPECT_TRUE(sensitive("mainClose_button"));
    EXPECT_FALSE(sensitive("mainStop_button"));
}

// An ffmpeg that cannot join the parts leaves them as they came: the window says so under the bar, and in its log.
TEST_F(StreamWindow, SaysSoWhereFfmpegCouldNotJoinTheParts) {
    temp_dir programs;
    write_file(programs.file("ffmpeg"), "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(chmod(programs.file("ffmpeg").c_str(), 0755), 0);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    start();
    setenv("PATH", programs.path().c_str(), 1);
    const std::string out = printed([&] { download("http://" + server.address() + "/clip"); });
    setenv("PATH", path.c_str(), 1);
    const std::string words =
        "ffmpeg could not join the stream's parts without re-encoding; they are kept as they came";
    EXPECT_EQ(texts.back(), english::finished) << out;
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Clip.ts"});
    EXPECT_EQ(status_line(), words);
    EXPECT_NE(out.find(words + "\n"), std::string::npos) << out;
    EXPECT_TRUE(sensitive("mainDownload_button"));
}

}  // namespace
