/*
 * Tests a single download from the page address to the saved, and perhaps converted, video. A
 * typical test calls start(), optionally with its own settings text, passes an address from
 * watch() to run(), and then compares the status texts collected in texts, the printed lines and
 * the entries of the download folder. Settings have to be given to start(), while earlier copies
 * are written after it and before run(). Parameterized fixtures repeat the same flow for different
 * file sizes, broken transfers, failing converters and delete rules. The last test watches the
 * window from a timer while the transfer is still going on.
 */
#include "gui_test_support.h"
#include "files/file_origin.h"
#include "watch_page.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

using namespace gui_testing;
using namespace gui_testing::english;
using namespace klipsa::testing_support;

namespace {

// Shared base of the fixtures below. The helpers build on the download folder and the window of
// gui_test, so they are meant to be used after start().
class SingleDownload : public gui_test {
protected:
    // Runs a download as the user does and returns what it printed.
    std::string run(const std::string& address) {
        // The whole download happens inside the lambda, so the returned text holds the output of
        // this one flow and nothing printed by start().
        return printed([&] { download(address); });
    }
    std::string saved(const std::string& name) const { return downloads() + "/" + name; }
    // An earlier copy of the video from `page`, as a download of it leaves it.
    void write_earlier_copy(const std::string& name, const std::string& content, const std::string& page) const {
        // The file must exist before the next line, because an extended attribute can only be set
        // on an existing file.
        write_file(saved(name), content);
        // The attribute holds the page address without a terminating NUL, and flags of 0 create or
        // replace it. It is what tells a repeated download of the same page from another video
        // with the same title. A failed ASSERT leaves only this helper, not the calling test, and
        // the file system has to support user attributes.
        ASSERT_EQ(setxattr(saved(name).c_str(), klipsa::referrer_attribute, page.data(), page.size(), 0), 0);
    }
    // Both buttons are insensitive during a transfer, so every way out of the flow, failures
    // included, has to give them back. Tests call this after run() has returned.
    void expect_buttons_sensitive() const {
        EXPECT_TRUE(sensitive("mainDownload_button"));
        EXPECT_TRUE(sensitive("mainClose_button"));
    }
};

// One video the server delivers completely. The filesize is the expected text in whole kilobytes,
// rounded down: 300 * 1024 + 512 bytes print as "300", and 500 bytes as "0".
struct complete_case {
    const char* name;
    const char* id;
    size_t size;
    const char* filesize;
};

// GoogleTest finds this by the parameter's type and uses it to describe the case in its messages,
// so it has to stay in the same namespace as the struct.
void PrintTo(const complete_case& c, std::ostream* out) { *out << c.size << " bytes behind " << c.id; }

// WithParamInterface adds GetParam() without bringing in a second testing::Test base next to the
// one the fixture already has.
class CompleteDownload : public SingleDownload, public testing::WithParamInterface<complete_case> {};

TEST_P(CompleteDownload, SavesTheVideoUnderItsTitle) {
    start();
    const std::string address = watch(GetParam().id);
    const std::string printed = run(address);
    // The vector is compared as a whole, so an additional, missing or reordered status text fails
    // the test as well.
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, finished}));
    EXPECT_EQ(printed, "----\nTrying to download " + address + "\nSaving file as \"" + saved("Test video.flv") +
                           "\"...\nFilesize: " + GetParam().filesize + " KB\n----\n");
    EXPECT_EQ(read_file(saved("Test video.flv")), fake::video_bytes(0, GetParam().size));
    // The exact folder listing also proves that no temporary or partial file is left beside the
    // video.
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget("dprogressbar"))), 1.0);
    expect_buttons_sensitive();
}

// A file under 1 KB never reports a size above 0; the flow must not wait for one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CompleteDownload,
    testing::Values(complete_case{"three_hundred_and_a_half_kb", "abc123", 300 * 1024 + 512, "300"},
                    complete_case{"under_one_kb", "small", 500, "0"}),
    [](const testing::TestParamInfo<complete_case>& info) { return std::string(info.param.name); });

// The first status text still appears, but the flow ends before it prints its opening "----" or
// sends a request to the server.
TEST_F(SingleDownload, AnEmptyAddressStartsNothing) {
    start();
    const std::string printed = run("");
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, "No URL specified"}));
    EXPECT_EQ(printed, "");
    // An error text alone would not show that the network was left alone; the server's own request
    // list does.
    EXPECT_TRUE(server.requests().empty());
    expect_buttons_sensitive();
}

// The page itself cannot be fetched here, so the flow ends before a file name is chosen: there is
// no "Saving file as" line and the folder stays empty.
TEST_F(SingleDownload, AFailedResolutionIsShown) {
    start();
    const std::string address = watch("gone");
    const std::string printed = run(address);
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, "Wrong URL / unsupported video portal"}));
    EXPECT_EQ(printed, "----\nTrying to download " + address +
                           "\nVideo file not downloadable: 404 Not Found\n"
                           "No video on this page: it may be built by a script, or protected\n----\n");
    EXPECT_TRUE(folder_entries(downloads()).empty());
    expect_buttons_sensitive();
}

TEST_F(SingleDownload, AnOverlongBinaryTitleStillLandsInTheFolder) {
    // The title is put together from pieces with explicit lengths, because a plain literal would
    // end at the NUL. It has 3 letters, 3 bytes that are unfit for a name and 400 times "t", 406
    // bytes in all.
    const std::string title = std::string("bin\x01\xff", 5) + std::string(1, '\0') + std::string(400, 't');
    server.on("/watch",
              fake::page(fake::watch_page(R"(var swfArgs = {"t": "k", "x": 1};)", "<title>YouTube - " + title + "</title>")));
    start();
    run(watch("long"));
    EXPECT_EQ(texts.back(), finished);
    const auto entries = folder_entries(downloads());
    // The name is cut to 255 bytes, the usual Linux limit for one path component: 6 for "bin___",
    // 245 for the "t"s and 4 for ".flv". The extension survives because the title is shortened,
    // not the finished name.
    ASSERT_EQ(entries.size(), 1u);
    // The control byte, the stray byte and the NUL each become "_".
    EXPECT_EQ(entries[0], "bin___" + std::string(245, 't') + ".flv");
    EXPECT_EQ(read_file(saved(entries[0])).size(), 300u * 1024 + 512);
}

TEST_F(SingleDownload, ATitleWithASlashStaysInTheDownloadFolder) {
    start();
    run(watch("slash"));
    EXPECT_EQ(texts.back(), finished);
    // The slash becomes "_". Left as it is, it would make "AC" a directory in the path instead of
    // a part of the file name.
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"AC_DC live.flv"});
}

TEST_F(SingleDownload, AFolderEndingInASlashGivesOneSlashInTheName) {
    start(settings_text(downloads() + "/"));
    const std::vector<std::string> lines = lines_of(run(watch("abc123")));
    ASSERT_GE(lines.size(), 3u);
    // Index 2 is the third printed line, after "----" and the "Trying to download" line. The
    // configured folder already ends in a slash, so joining it with the name must not add a second
    // one.
    EXPECT_EQ(lines[2], "Saving file as \"" + downloads() + "/Test video.flv\"...");
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
}

TEST_F(SingleDownload, ASecondDownloadOverwritesTheFirst) {
    start();
    // The earlier copy has the same page address, so its name is reused. It is 400 KB against the
    // new 300.5 KB; writing over it without dropping the old tail would leave surplus bytes, which
    // the comparison below detects.
    write_earlier_copy("Test video.flv", std::string(400 * 1024, 'x'), watch("abc123"));
    run(watch("abc123"));
    EXPECT_EQ(read_file(saved("Test video.flv")), fake::video_bytes(0, 300 * 1024 + 512));
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
}

// The title matches but the stored page address differs, so the earlier file belongs to another
// video. It must keep its content while the new one gets " (2)" before the extension.
TEST_F(SingleDownload, AVideoOfAnotherPageWithTheSameTitleGetsItsOwnName) {
    start();
    write_earlier_copy("Test video.flv", "another video", watch("other"));
    const std::vector<std::string> lines = lines_of(run(watch("abc123")));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Saving file as \"" + saved("Test video (2).flv") + "\"..."),
              lines.end());
    EXPECT_EQ(read_file(saved("Test video.flv")), "another video");
    EXPECT_EQ(read_file(saved("Test video (2).flv")), fake::video_bytes(0, 300 * 1024 + 512));
    // The status line names the file really written, since the user could not guess the number
    // from the title.
    EXPECT_EQ(status_line(), "Saved as Test video (2).flv in " + downloads());
}

// One way a transfer can fail after the page was resolved. The id picks the server's behaviour and
// also serves as the name of the test case.
struct broken_case {
    const char* id;
    const char* what;
    // The size line, printed whenever the length arrived before the failure.
    std::vector<std::string> size_lines;
};

void PrintTo(const broken_case& c, std::ostream* out) { *out << c.id << " (" << c.what << ")"; }

class BrokenTransfer : public SingleDownload, public testing::WithParamInterface<broken_case> {};

TEST_P(BrokenTransfer, EndsTheFlowAndKeepsAnEarlierCopy) {
    start();
    const std::string address = watch(GetParam().id);
    // The copy comes from the same page, so a successful download would replace it. That makes the
    // test show that the old file is only given up once the new one is complete.
    write_earlier_copy("Test video.flv", "earlier copy", address);
    std::vector<std::string> lines = lines_of(run(address));
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, "Download failed"}));
    ASSERT_GE(lines.size(), 2u);
    // The failure line stands just before the closing "----". Only its start is compared, because
    // the reason after it differs between the cases.
    const std::string failure = lines[lines.size() - 2];
    EXPECT_EQ(failure.rfind("Download failed: ", 0), 0u) << failure;
    // With the variable line removed, the rest can be compared exactly. For "cut" that leaves
    // "----", the address, the file name, "Filesize: 48 KB" and "----"; for "missing" the size
    // line is absent.
    lines.erase(lines.end() - 2);
    std::vector<std::string> expected{"----", "Trying to download " + address,
                                      "Saving file as \"" + saved("Test video.flv") + "\"..."};
    expected.insert(expected.end(), GetParam().size_lines.begin(), GetParam().size_lines.end());
    expected.push_back("----");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(read_file(saved("Test video.flv")), "earlier copy");
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
    expect_buttons_sensitive();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BrokenTransfer,
    testing::Values(broken_case{"stall", "sends part of the body, then nothing", {"Filesize: 48 KB"}},
                    broken_case{"cut", "closes the connection before the end", {"Filesize: 48 KB"}},
                    broken_case{"missing", "answers 404 for the file", {}}),
    [](const testing::TestParamInfo<broken_case>& info) { return std::string(info.param.id); });

TEST_F(SingleDownload, AFileThatCannotBeCreatedIsReported) {
    start();
    // The folder is locked only after start(), because the program refuses to start with a
    // download folder it cannot write to.
    const read_only_folder locked(downloads());
    if (!locked.problem().empty())
        GTEST_SKIP() << "no read-only folder: " << locked.problem();
    const std::string printed = run(watch("abc123"));
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, "Could not create the video file"}));
    const std::vector<std::string> lines = lines_of(printed);
    // The exact count rules out a second line with the same reason.
    ASSERT_EQ(lines.size(), 5u) << printed;
    // The folder's own reason, said once.
    EXPECT_EQ(lines[3], "Cannot write to " + downloads() + ": Read-only file system");
    EXPECT_EQ(lines[4], "----");
    expect_buttons_sensitive();
}

TEST_F(SingleDownload, ConvertsAndDeletesTheVideo) {
    // This case needs a real video that ffmpeg can decode, as the generated bytes of the other
    // tests are not one.
    if (real_flv().empty())
        GTEST_SKIP() << "ffmpeg cannot make a test video here";
    start(settings_text(downloads(), "yes", "ffmpeg -nostdin -loglevel error -i %i -acodec mp3 -ab 128 %o", ".mp3",
                        "yes"));
    const std::string printed = run(watch("real"));
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, finished, "Converting file", "Converted file."}));
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.mp3"});
    const std::vector<std::string> lines = lines_of(printed);
    ASSERT_GE(lines.size(), 2u);
    // The deletion is reported on the line before the last one.
    EXPECT_EQ(lines[lines.size() - 2], "Deleted input (.flv) file");
}

TEST_F(SingleDownload, WithoutConversionTheVideoStays) {
    // Deleting is switched on and the command would fail if it were run, so the remaining video
    // shows that neither setting has an effect while conversion is off.
    start(settings_text(downloads(), "no", "false %i %o", ".mp3", "yes"));
    run(watch("abc123"));
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Converting file"), texts.end());
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
}

// A converter that yields no output. The text is the final status, and line_start is the fixed
// beginning of the printed message, whose remainder depends on the system or the exit status.
struct converter_case {
    const char* name;
    const char* command;
    const char* text;
    const char* line_start;
};

void PrintTo(const converter_case& c, std::ostream* out) { *out << '"' << c.command << '"'; }

class FailingConverter : public SingleDownload, public testing::WithParamInterface<converter_case> {};

TEST_P(FailingConverter, KeepsTheDownloadedVideo) {
    // Deletion of the source is requested, yet a failed conversion has to override it; otherwise
    // the user would be left with neither file.
    start(settings_text(downloads(), "yes", GetParam().command, ".mp3", "yes"));
    const std::string printed = run(watch("abc123"));
    EXPECT_EQ(texts, (std::vector<std::string>{fetching, downloading, finished, "Converting file", GetParam().text}));
    EXPECT_EQ(read_file(saved("Test video.flv")), fake::video_bytes(0, 300 * 1024 + 512));
    EXPECT_EQ(printed.find("Deleted input (.flv) file"), std::string::npos);
    const std::vector<std::string> lines = lines_of(printed);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind(GetParam().line_start, 0), 0u) << printed;
    expect_buttons_sensitive();
}

INSTANTIATE_TEST_SUITE_P(
    Converters, FailingConverter,
    testing::Values(converter_case{"exits_with_a_failure", "false %i %o", "Conversion failed, the video file was kept",
                                   "The conversion failed ("},
                    converter_case{"cannot_be_started", "no-such-converter-here %i %o", "Could not start the converter",
                                   "Could not start the converter: "}),
    [](const testing::TestParamInfo<converter_case>& info) { return std::string(info.param.name); });

// The window shows the converter's own last words; its standard error still reaches ours.
TEST_F(SingleDownload, AFailedConverterHasItsLastLineUnderTheBar) {
    const std::string script = home.file("conv");
    // The script writes two lines, the second with an escape byte and followed by an empty line,
    // and then exits with 3. This checks that the last line with text is picked, not the empty one
    // after it.
    write_file(script, "#!/bin/sh\necho 'first words' >&2\nprintf 'Unknown encoder \\033[2Jnope\\n\\n' >&2\nexit 3\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    start(settings_text(downloads(), "yes", script + " %i %o", ".mp3", "yes"));
    // Capturing begins after start(), so messages from building the window are not mixed with the
    // converter's output.
    testing::internal::CaptureStderr();
    run(watch("abc123"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts.back(), "Conversion failed, the video file was kept");
    // In the window the escape byte is shown as the four characters \x1b, whereas the standard
    // error checked below passes it on unchanged.
    EXPECT_EQ(status_line(), script + ": Unknown encoder \\x1b[2Jnope");
    EXPECT_NE(err.find("first words\nUnknown encoder \033[2Jnope\n"), std::string::npos) << err;
    EXPECT_EQ(folder_entries(downloads()), std::vector<std::string>{"Test video.flv"});
}

// A command that counts as a successful conversion, with the files that should remain. The names
// are listed in sorted order: "Test video (2).flv" comes first because a space sorts before a dot.
struct delete_case {
    const char* name;
    const char* command;
    std::vector<std::string> left;
};

void PrintTo(const delete_case& c, std::ostream* out) { *out << '"' << c.command << '"'; }

class DeleteAfterConverting : public SingleDownload, public testing::WithParamInterface<delete_case> {};

// With ".flv" as the converted extension the output would be the input itself.
TEST_P(DeleteAfterConverting, DeletesTheVideoOnlyForAnotherFileWithBytes) {
    // Input and output share the extension, so the output gets the name "Test video (2).flv"
    // instead of overwriting the video it is made from.
    start(settings_text(downloads(), "yes", GetParam().command, ".flv", "yes"));
    const std::string printed = run(watch("abc123"));
    EXPECT_EQ(texts.back(), "Converted file.");
    EXPECT_EQ(status_line(), "Saved as Test video (2).flv in " + downloads());
    EXPECT_EQ(folder_entries(downloads()), GetParam().left);
    // One remaining file means the source was deleted. That is right only for "cp"; "touch" leaves
    // an empty output, and "ln -f" makes a second name for the same data.
    const bool deleted = GetParam().left.size() == 1;
    EXPECT_EQ(printed.find("Deleted input (.flv) file") != std::string::npos, deleted) << printed;
    const std::string kept = deleted ? "Test video (2).flv" : "Test video.flv";
    // Whichever file is kept must hold the complete video, so no case may lose the content.
    EXPECT_EQ(read_file(saved(kept)), fake::video_bytes(0, 300 * 1024 + 512));
}

INSTANTIATE_TEST_SUITE_P(
    Converters, DeleteAfterConverting,
    testing::Values(delete_case{"a_copy", "cp %i %o", {"Test video (2).flv"}},
                    delete_case{"an_empty_file", "touch %o", {"Test video (2).flv", "Test video.flv"}},
                    delete_case{"another_name_of_the_video", "ln -f %i %o", {"Test video (2).flv", "Test video.flv"}}),
    [](const testing::TestParamInfo<delete_case>& info) { return std::string(info.param.name); });

// Filled by the timer callback during run() and read by the test afterwards. The flag is only ever
// set, so one sighting of both buttons insensitive is enough.
struct observation {
    klipsa::gui* app;
    std::vector<double> fractions;
    bool buttons_insensitive = false;
};

gboolean look_at_the_flow(gpointer data) {
    auto* seen = static_cast<observation*>(data);
    seen->fractions.push_back(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(seen->app->widget("dprogressbar"))));
    if (!gtk_widget_is_sensitive(seen->app->widget("mainDownload_button")) &&
        !gtk_widget_is_sensitive(seen->app->widget("mainClose_button")))
        seen->buttons_insensitive = true;
    // TRUE keeps the timer alive for the next tick; the test removes it itself.
    return TRUE;
}

TEST_F(SingleDownload, EventsAreHandledWhileTheVideoArrives) {
    start();
    observation seen{app.get(), {}, false};
    // The callback gets a pointer to a local variable, so the timer has to be removed before the
    // test ends. It can fire during run() only if the flow lets the main loop handle events.
    const guint timer = g_timeout_add(20, look_at_the_flow, &seen);
    run(watch("slow"));
    g_source_remove(timer);
    EXPECT_EQ(texts.back(), finished);
    EXPECT_TRUE(seen.buttons_insensitive);
    // The bounds are strict because 0 and 1 can also be seen before and after a transfer; only a
    // value between them proves that the bar moved while data came in.
    EXPECT_TRUE(std::any_of(seen.fractions.begin(), seen.fractions.end(), [](double f) { return f > 0 && f < 1; }))
        << "the timer never saw a download in progress";
    EXPECT_EQ(read_file(saved("Test video.flv")), fake::video_bytes(0, 16 * 4096));
}

}  // namespace
