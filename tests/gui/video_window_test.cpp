// What the window shows of the video under way: its title, the page's picture
// of it beside the bar, and, once saved, the file's name before its folder,
// with a button that opens the folder.
#include "gui_test_support.h"

#include "poster_image.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

using namespace gui_testing;
using namespace gui_testing::english;
using namespace klipsa::testing_support;

namespace {

// Paints a solid picture and encodes it as PNG in memory, so the tests need no picture files. A
// failed encoding gives an empty string.
std::string png_of(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    // PNG data holds zero bytes, so the copy goes by size and not by a terminator. On failure the
    // buffer is still null, which g_free accepts.
    std::string bytes = saved ? std::string(buffer, size) : std::string();
    g_free(buffer);
    return bytes;
}

// What the window showed while the video downloaded.
struct seen_meanwhile {
    // Borrowed from the fixture, which outlives the timer that reads it.
    klipsa::gui* app;
    std::string window_title;
    std::string status_line;
    // Both sizes stay 0 when no picture was seen, and the test of failing pictures relies on that.
    int picture_width = 0;
    int picture_height = 0;
};

// A GLib timer callback, run whenever the main loop turns during a download. It records only while
// the bar shows the downloading text, so the window before and after is left out, and each later
// tick overwrites the one before. TRUE keeps the timer alive; download_watched removes it.
gboolean look(gpointer data) {
    auto* seen = static_cast<seen_meanwhile*>(data);
    const gchar* bar = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(seen->app->widget("dprogressbar")));
    if (!bar || std::string(bar) != downloading)
        return TRUE;
    seen->window_title = gtk_window_get_title(GTK_WINDOW(seen->app->widget("mainwindow")));
    const std::string line = gtk_label_get_text(GTK_LABEL(seen->app->widget("dstatus_label")));
    // A tick that finds the line empty must not wipe out the text an earlier tick saw.
    if (!line.empty())
        seen->status_line = line;
    GtkWidget* image = seen->app->widget("dposter_image");
    // The storage type is asked first because gtk_image_get_pixbuf is meant for an image that
    // holds a pixbuf. The pixbuf still belongs to the image, so it is not unreferenced here.
    if (gtk_widget_get_visible(image) && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF) {
        GdkPixbuf* picture = gtk_image_get_pixbuf(GTK_IMAGE(image));
        seen->picture_width = gdk_pixbuf_get_width(picture);
        seen->picture_height = gdk_pixbuf_get_height(picture);
    }
    return TRUE;
}

// Resolves symbolic links, for a home directory that may lie behind one. A path that cannot be
// resolved comes back as it was given.
std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

class VideoWindow : public gui_test {
protected:
    // PATH belongs to the whole process, so it is kept before a test changes it and the destructor
    // puts it back for the tests that follow.
    VideoWindow() : old_path_(getenv("PATH") ? getenv("PATH") : "") {
        // A page that the link resolver does not know, with its picture and a video that takes a second.
        server.on("/poster/*", [](const fake::request& req, fake::reply_channel& channel) {
            // Cuts off the eight characters of "/poster/": "/poster/wide.png" gives "wide.png",
            // which the page then names as its og:image.
            const std::string picture = req.path().substr(8);
            channel.answer(200, "OK", {{"Content-Type", "text/html"}},
                           "<html><head><title>Poster clip</title>"
                           "<meta property=\"og:image\" content=\"/pictures/" +
                               picture + "\"></head><body><video src=\"/files/slow.flv\"></video></body></html>");
        });
        server.on("/pictures/wide.png", fake::page(png_of(640, 180), 200, "OK"));
        // It starts with the PNG signature but has no image behind it, so a look at the first
        // bytes would let it pass and only decoding can turn it down.
        server.on("/pictures/broken.png", fake::page("\x89PNG\r\n\x1a\nnot really", 200, "OK"));
        server.on("/pictures/missing.png", fake::page("gone", 404, "Not Found"));
    }
    ~VideoWindow() override { setenv("PATH", old_path_.c_str(), 1); }

    std::string page(const std::string& picture) const { return "http://" + server.address() + "/poster/" + picture; }

    seen_meanwhile download_watched(const std::string& address) {
        seen_meanwhile seen{app.get(), "", "", 0, 0};
        // The timer holds the address of a local, so it must be removed before this function
        // returns. 20 ms gives many looks within a download of about a second.
        const guint timer = g_timeout_add(20, look, &seen);
        printed([&] { download(address); });
        g_source_remove(timer);
        return seen;
    }

    // A stand-in for xdg-open that writes its arguments, one a line, to `out`.
    void fake_xdg_open(const std::string& out) {
        const std::string bin = home.file("bin");
        mkdir(bin.c_str(), 0755);
        // The script prints each argument on its own line, so a path split in two or an extra
        // option would show as a further line. The output path stands in single quotes and so must
        // not contain one.
        write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "'\n");
        chmod((bin + "/xdg-open").c_str(), 0755);
        // The new directory goes first, so this script is found before an installed xdg-open,
        // while the rest of PATH keeps working.
        setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
    }

    const std::string old_path_;
};

TEST_F(VideoWindow, TheTitleAndThePictureWhileItDownloadsAndTheNameFirstOnceSaved) {
    start();
    EXPECT_FALSE(sensitive("mainOpenFolder_button")) << "nothing saved yet";
    const seen_meanwhile seen = download_watched(page("wide.png"));
    EXPECT_EQ(texts.back(), finished);
    EXPECT_EQ(seen.window_title, "Poster clip - xklipsa");
    EXPECT_NE(seen.status_line.find(" - Poster clip"), std::string::npos) << seen.status_line;
    // 640 x 180 fitted into the small box beside the bar.
    EXPECT_EQ(seen.picture_width, klipsa::poster_width);
    // Both sides shrink by the same factor: 180 * 96 / 640 = 27, which goes with a poster width of
    // 96.
    EXPECT_EQ(seen.picture_height, 27);
    // Gives the Referer of the first request for the picture. The fallback text makes a missing
    // request look different from a missing header in the failure message.
    const auto picture_asked = [&] {
        for (const fake::request& request : server.requests())
            if (request.path() == "/pictures/wide.png")
                return request.header("Referer");
        return std::string("never asked");
    };
    EXPECT_EQ(picture_asked(), page("wide.png")) << "asked with its page as Referer";

    EXPECT_EQ(status_line(), "Saved as Poster clip.flv in " + downloads());
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(widget("mainwindow"))), std::string("xklipsa"));
    EXPECT_TRUE(sensitive("mainOpenFolder_button"));

    const std::string asked = home.file("asked");
    fake_xdg_open(asked);
    click("mainOpenFolder_button");
    // The shell creates the output file before printf writes to it, so the file's existence is not
    // enough and the wait also asks for content.
    ASSERT_TRUE(pump_until([&] { return file_exists(asked) && !read_file(asked).empty(); }, 5s));
    EXPECT_EQ(read_file(asked), real_path(downloads()) + "\n") << "the folder as one argument, nothing else";

    EXPECT_TRUE(visible("dposter_image")) << "the picture of what was saved stays until the next video";
    // No handler is set for this path, so this download has no picture to offer and the old one
    // must be cleared.
    printed([&] { download("http://" + server.address() + "/nothing/here"); });
    EXPECT_FALSE(visible("dposter_image")) << "a video without a picture shows none of the one before";
}

TEST_F(VideoWindow, APictureThatFailsIsNotShownAndTheVideoComesAllTheSame) {
    start();
    for (const char* picture : {"broken.png", "missing.png"}) {
        // Emptied for each picture, so that texts.back() cannot be the finished text of the round
        // before.
        texts.clear();
        const seen_meanwhile seen = download_watched(page(picture));
        EXPECT_EQ(texts.back(), finished) << picture;
        EXPECT_EQ(seen.window_title, "Poster clip - xklipsa") << picture;
        EXPECT_EQ(seen.picture_width, 0) << picture;
        EXPECT_FALSE(visible("dposter_image")) << picture;
    }
}

TEST_F(VideoWindow, WithoutXdgOpenTheLineSaysSo) {
    start();
    download(watch("abc123"));
    ASSERT_EQ(texts.back(), finished);
    const std::string empty_bin = home.file("nothing-here");
    mkdir(empty_bin.c_str(), 0755);
    // PATH now names one empty directory, so no xdg-open can be found. This comes after the
    // download, which ran with the usual PATH.
    setenv("PATH", empty_bin.c_str(), 1);
    const std::string out = printed([&] { click("mainOpenFolder_button"); });
    EXPECT_EQ(status_line(), "Cannot open the folder: xdg-open is not installed (package xdg-utils)");
    EXPECT_EQ(out, status_line() + "\n");
}

// The decoder alone: only the picture kinds it knows by their first bytes, and no giant.
TEST(PosterImage, RefusesWhatIsNotASmallPicture) {
    EXPECT_TRUE(klipsa::small_picture(png_of(20, 10)));
    EXPECT_FALSE(klipsa::small_picture(""));
    EXPECT_FALSE(klipsa::small_picture("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
    // A side past 8192 pixels is refused, one within is scaled down.
    EXPECT_FALSE(klipsa::small_picture(png_of(8200, 1)));
    // Scaled by the same factor as the width, a height of 1 would come to far less than a pixel,
    // yet a picture must still result.
    const klipsa::pixbuf_ptr long_one = klipsa::small_picture(png_of(8000, 1));
    ASSERT_TRUE(long_one);
    EXPECT_EQ(gdk_pixbuf_get_width(long_one.get()), klipsa::poster_width);
}

}  // namespace
