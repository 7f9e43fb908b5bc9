// Streams that ffmpeg makes from one source clip, served by the in-process server and fetched by the real
// engine; the result is compared frame by frame with the source's decoded frames (ffmpeg -f framemd5).
#include "stream/stream_download.h"

#include "fake_server.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include "stream/remux.h"
#include "stream/stream_record.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawn below, so that the child program runs with this process's own environment.
extern char** environ;

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

// The full path lets the tests make sources and decode results whatever PATH holds, also where a
// case points PATH at an empty folder.
const std::string ffmpeg = "/usr/bin/ffmpeg";

// Tests that need ffmpeg ask this first and skip themselves when the file is absent or may not be
// executed.
bool have_ffmpeg() { return access(ffmpeg.c_str(), X_OK) == 0; }

// Runs a shell command in `folder`; its output goes to `out` when given.
int run_in(const std::string& folder, const std::string& command, std::string* out = nullptr) {
    // The parentheses make the redirection cover a whole chain such as "a && b", and the first &&
    // keeps the command from running in the wrong folder when cd fails. The folder is put in
    // single quotes, so its path must not contain one.
    const std::string line = "cd '" + folder + "' && ( " + command + " )" + (out ? "" : " >/dev/null 2>&1");
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t got = 0;
    // Reads to the end even when the caller wants no output: the command must have closed its side
    // before pclose, or it could be cut off by a closed pipe.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (out)
            out->append(buffer, got);
    const int status = pclose(pipe);
    // A shell ended by a signal has no exit code and gives -1, as a failed popen does, so neither
    // can pass for the 0 that callers expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hashes of the decoded frames of one kind ("v" or "a"), without their times, which a remux may shift.
std::vector<std::string> frame_hashes(const std::string& file, const char* kind) {
    std::string out;
    // The exit status is not looked at: a file that cannot be decoded gives an empty or short
    // list, which callers notice by comparing sizes or hashes. The error text is dropped so that
    // it cannot be taken for a frame.
    run_in("/", ffmpeg + " -v error -i '" + file + "' -map 0:" + kind + " -f framemd5 - 2>/dev/null", &out);
    std::vector<std::string> hashes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The header lines of framemd5 start with '#'; every other line describes one frame.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last field: "0, 5, 5, 1, 115200, ab12" gives " ab12". The leading blank
        // stays, which does no harm as both sides of a comparison are cut the same way.
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// Serves the files of a folder, ranges included; each file's answers may be made to fail or to wait.
struct stream_host {
    explicit stream_host(std::string root) : folder(std::move(root)) {
        // The handler keeps `this`, so a host has to stay where it was built for as long as its
        // server answers.
        server.on("/*", [this](const fake::request& request, fake::reply_channel& reply) {
            // Without its leading slash the path is the file's name in the folder, and also the
            // key used in `fetched` and `fail`: "/v.m3u8" becomes "v.m3u8".
            const std::string name = request.path().substr(1);
            int status = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Counted before it is decided how to answer, so failed requests count as well: a
                // file set to fail twice and then fetched has a count of 3.
                ++fetched[name];
                auto failing = fail.find(name);
                // The second number is how many failures are left. {503, 2} answers 503 twice,
                // going from 2 to 1 to 0, and then serves the file; -1 is never counted down and
                // so fails for good.
                if (failing != fail.end() && failing->second.second != 0) {
                    status = failing->second.first;
                    if (failing->second.second > 0)
                        --failing->second.second;
                }
            }
            // The wait comes after the lock is released; otherwise requests on parallel
            // connections would wait one after another, and count() would block with them.
            if (const auto wait = delay.load(); wait.count() > 0)
                std::this_thread::sleep_for(wait);
            if (status) {
                reply.answer(status, "Failing", {}, "no");
                return;
            }
            if (!file_exists(folder + "/" + name) || name.find("..") != std::string::npos) {
                reply.answer(404, "Not Found", {}, "");
                return;
            }
            const std::string body = read_file(folder + "/" + name);
            const std::string range = request.header("Range");
            unsigned long long first = 0, last = 0;
            // Only a range with both ends, the last inside the file, gets a partial answer.
            // "bytes=5-" fills just one of the two numbers and falls through to the whole body
            // with 200.
            if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
                last < body.size()) {
                // Both ends of a range are inclusive, hence the + 1 in the length: "bytes=0-187"
                // is 188 bytes, one transport stream packet.
                reply.answer(206, "Partial Content",
                             {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(body.size())}},
                             std::string_view(body).substr(first, last - first + 1));
                return;
            }
            reply.answer(200, "OK", {}, body);
        });
    }
    int count(const std::string& name) {
        // The same lock as in the handler, since a test may ask while requests are still being
        // answered. A name that was never requested is added with 0, so the answer is then 0.
        std::lock_guard<std::mutex> lock(mutex);
        return fetched[name];
    }

    std::string folder;
    std::mutex mutex;
    // Requests per file name over the life of the host, which is why tests that download twice
    // from one host expect the sum of both runs.
    std::map<std::string, int> fetched;
    std::map<std::string, std::pair<int, int>> fail;  // name -> status, times (-1: always)
    // Set by the test while the server's threads answer.
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
    // Declared last and so destroyed first, before the mutex and the maps that its handler reaches
    // through `this`.
    fake::server server;
};

// A clip of 4 s, a key frame each second, with sound.
void make_source(const std::string& folder) {
    // At 25 frames a second, -g and -keyint_min of 25 with scene cuts off put a key frame exactly
    // at each second. Streams copied without encoding can only be cut at key frames, so -hls_time
    // 1 then gives four segments of 25 frames, 100 frames in all.
    ASSERT_EQ(run_in(folder, ffmpeg + " -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                      "sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -g 25 -keyint_min 25 "
                                      "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k source.mp4"),
              0);
}

// Short waits keep the tests with failing answers quick, and the short checkpoint interval suits
// the test that watches the record while a download runs. Tests pass 1 connection where the order
// of the segments matters.
download_options quick_options(int connections = 4) {
    download_options options;
    options.connections = connections;
    options.first_retry_wait = std::chrono::milliseconds(50);
    options.checkpoint_interval = std::chrono::milliseconds(100);
    return options;
}

// What is left of a download once its object is gone. `why` is filled for any ended state,
// `outputs` and `notice` only for a finished one; a state still at running means that the wait ran
// out.
struct finished_stream {
    worker_state state = worker_state::running;
    std::string why;
    std::vector<std::string> outputs;
    stream_notice notice = stream_notice::none;
};

// Runs one download from start to end on the caller's thread, polling its state for at most 90
// seconds. The object dies on return, so all that the tests look at is copied out first.
finished_stream fetch(const std::string& url, const std::string& folder, const download_options& options,
                      stream_kind kind = stream_kind::unknown) {
    stream_download download({url, "http://page.example/watch", kind, ""}, folder, "Clip", {}, options);
    download.start();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
    // timeout the stop below is still requested.
    EXPECT_TRUE(wait_until([&] { return download.state() != worker_state::running; }, std::chrono::seconds(90)));
    // The state is read after this request, so a download that has finished must go on saying
    // finished and not turn into a stopped one.
    download.request_stop();
    finished_stream out;
    out.state = download.state();
    // The failure text and the outputs are asked for only once the worker has left the running
    // state.
    if (out.state != worker_state::running) {
        out.why = download.failure();
        if (out.state == worker_state::finished) {
            out.outputs = download.outputs();
            out.notice = download.notice();
        }
    }
    return out;
}

// One row of the table of streams. `make` is pasted into a shell command after the input file, so
// it may go on with further commands after &&; `list` is the name that is requested from the host.
struct stream_case {
    const char* name;
    const char* make;   // the ffmpeg output options, in the folder of the stream
    const char* list;   // the list to fetch
    const char* probe;  // a segment of the sound, fetched once where the sound is apart; "" for none
    // The outputs when ffmpeg is not on PATH for the download, which then keeps MPEG-TS as it came; empty to
    // download with ffmpeg, into Clip.mp4.
    std::vector<std::string> without_ffmpeg = {};
};

// Every 188-byte packet starts with the sync byte: a wrong key or IV spoils the first block of each segment.
bool whole_transport_stream(const std::string& bytes) {
    // Nothing at all is refused here, since the loop below would accept it without having checked
    // a single packet.
    if (bytes.empty() || bytes.size() % 188 != 0)
        return false;
    for (size_t at = 0; at < bytes.size(); at += 188)
        if (bytes[at] != '\x47')
            return false;
    return true;
}

// GoogleTest finds this through the type's namespace and shows a failing case by its name instead
// of a dump of its bytes.
void PrintTo(const stream_case& c, std::ostream* out) { *out << c.name; }

class StreamDownload : public testing::TestWithParam<stream_case> {};

}  // namespace

// Each case makes its stream from the same source, downloads it, and checks in turn the names in
// the folder, the bytes where MPEG-TS is kept, the notice, and the decoded frames against the
// source.
TEST_P(StreamDownload, GivesTheSourcesFramesInOneFile) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const stream_case& c = GetParam();
    temp_dir media, downloads;
    make_source(media.path());
    // These 16 characters are the whole AES-128 key. The case that encrypts with openssl passes
    // the same bytes in hex, 30 for '0' up to 66 for 'f', so the two must be changed together.
    write_file(media.file("k.key"), "0123456789abcdef");
    write_file(media.file("keyinfo"), "k.key\n" + media.file("k.key") + "\n");
    // ffmpeg reads such a file line by line: the key's address as the list shall name it, the path
    // where ffmpeg itself finds the key, and an optional IV in hex.
    write_file(media.file("keyinfo_iv"), "k.key\n" + media.file("k.key") + "\n00112233445566778899aabbccddeeff\n");
    ASSERT_EQ(run_in(media.path(), ffmpeg + " -v error -i source.mp4 " + c.make), 0) << c.make;
    stream_host host(media.path());
    temp_dir no_programs;
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // With PATH naming an empty folder, a lookup of ffmpeg by name finds nothing during the
    // download. The commands that make the stream have already run by now.
    if (!c.without_ffmpeg.empty())
        setenv("PATH", no_programs.path().c_str(), 1);
    std::string said;
    finished_stream got;
    said = printed([&] { got = fetch(host.server.url(std::string("/") + c.list), downloads.path(), quick_options()); });
    // Put back before the first assertion, as a failing ASSERT leaves the test at once and later
    // tests would inherit the empty folder. The cat and grep further down need it too.
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(got.state, worker_state::finished) << got.why;
    const std::vector<std::string> names =
        c.without_ffmpeg.empty() ? std::vector<std::string>{"Clip.mp4"} : c.without_ffmpeg;
    std::vector<std::string> sorted = names;
    // Sorted only for the comparison with the folder: "Clip.audio.ts" comes before "Clip.ts"
    // there, while the outputs are expected with the video first.
    std::sort(sorted.begin(), sorted.end());
    // The exact list also shows that no part or record file remains after a finished download.
    EXPECT_EQ(folder_entries(downloads.path()), sorted);
    ASSERT_EQ(got.outputs.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(got.outputs[i], downloads.file(names[i]));
    if (names[0] == "Clip.ts") {
        EXPECT_TRUE(whole_transport_stream(read_file(got.outputs[0])));
        // The same segments made in the clear: the decrypted bytes are theirs, byte for byte.
        ASSERT_EQ(
            run_in(media.path(), ffmpeg + " -v error -i source.mp4 -c copy -f hls -hls_time 1 -hls_playlist_type vod "
                                          "-hls_segment_filename 'clear%d.ts' clear.m3u8 && cat $(grep -v '^#' "
                                          "clear.m3u8) > clear.ts"),
            0);
        // Only a single output can be compared this way, since the clear segments hold picture and
        // sound together. They are joined in the order of the list, whose lines without '#' are
        // the segment names.
        if (names.size() == 1) {
            const std::string clear = read_file(media.file("clear.ts"));
            const std::string got_bytes = read_file(got.outputs[0]);
            EXPECT_EQ(got_bytes.size(), clear.size());
            // Compared as a plain condition, so that a mismatch does not print two whole videos;
            // the sizes checked above give the first hint.
            EXPECT_TRUE(got_bytes == clear);
        }
    }
    // The worker prints nothing: the front end words what it tells.
    EXPECT_EQ(said, "");
    // Two outputs come from the case with separate sound and no ffmpeg to join it, and only that
    // one is to carry a notice.
    EXPECT_EQ(got.notice, names.size() > 1 ? stream_notice::two_files : stream_notice::none);
    if (names.size() > 1) {
        EXPECT_EQ(stream_notice_words(got.notice, got.outputs),
                  "ffmpeg is not installed, so the video and its sound are kept as two files: " + got.outputs[0] +
                      " and " + got.outputs[1]);
        EXPECT_GT(frame_hashes(got.outputs[1], "a").size(), 100u);
    }
    const std::vector<std::string> source = frame_hashes(media.file("source.mp4"), "v");
    // 4 seconds at 25 frames. Without this check two empty lists, from a decoder that failed on
    // both files, would compare as equal.
    ASSERT_EQ(source.size(), 100u);
    EXPECT_EQ(frame_hashes(got.outputs[0], "v"), source);
    if (names.size() == 1) {
        // AAC packs 1024 samples in a frame, so 4 seconds at 44100 Hz are about 172 frames. The
        // bound of 100 shows that the sound is there without fixing a count that padding at the
        // ends may change.
        EXPECT_GT(frame_hashes(got.outputs[0], "a").size(), 100u) << "the sound is missing";
    }
    // An empty name means that the case has no separate sound to count.
    if (*c.probe) {
        EXPECT_EQ(host.count(c.probe), 1);
    }
}

// In the sequence IV case the segments are e7.ts to e10.ts, and each is encrypted with its number
// as a 32-digit hex IV, for 7 that is 31 zeros and a 7. sed adds a key line without an IV, which
// by the HLS rules means the sequence number. The closing grep and test make the case fail early
// if that line is absent or a fifth segment exists. The last argument names the tests, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamDownload,
    testing::Values(
        stream_case{"hls_ts", "-c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 's%d.ts' v.m3u8",
                    "v.m3u8", ""},
        // ffmpeg writes one IV for all segments; here each segment is encrypted with its own sequence number.
        stream_case{"hls_aes_sequence_iv_from_7",
                    "-c copy -f hls -hls_time 1 -hls_playlist_type vod -start_number 7 -hls_segment_filename 'e%d.ts' "
                    "e.m3u8 && for n in 7 8 9 10; do openssl enc -aes-128-cbc -K 30313233343536373839616263646566 "
                    "-iv $(printf %032x $n) -in e$n.ts -out e$n.enc && mv e$n.enc e$n.ts || exit 1; done && "
                    "sed -i 's/^#EXT-X-MEDIA-SEQUENCE:7$/&\\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"/' e.m3u8 && "
                    "grep -q 'METHOD=AES-128,URI=\"k.key\"$' e.m3u8 && ! test -e e11.ts",
                    "e.m3u8",
                    "",
                    {"Clip.ts"}},
        stream_case{"hls_aes_given_iv",
                    "-c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_key_info_file keyinfo_iv "
                    "-hls_segment_filename 'i%d.ts' i.m3u8",
                    "i.m3u8",
                    "",
                    {"Clip.ts"}},
        stream_case{"hls_fmp4",
                    "-c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 "
                    "-hls_fmp4_init_filename init.mp4 -hls_segment_filename 'f%d.m4s' f.m3u8",
                    "f.m3u8", ""},
        stream_case{"hls_byte_ranges",
                    "-c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_flags single_file b.m3u8", "b.m3u8", ""},
        stream_case{"hls_separate_audio",
                    "-map 0:v -map 0:a -c copy -f hls -hls_time 1 -hls_playlist_type vod -var_stream_map "
                    "'v:0,agroup:aud a:0,agroup:aud' -master_pl_name master.m3u8 -hls_segment_filename 'm%v_%d.ts' "
                    "m%v.m3u8",
                    "master.m3u8", "m1_0.ts"},
        stream_case{"hls_separate_audio_without_ffmpeg",
                    "-map 0:v -map 0:a -c copy -f hls -hls_time 1 -hls_playlist_type vod -var_stream_map "
                    "'v:0,agroup:aud a:0,agroup:aud' -master_pl_name master.m3u8 -hls_segment_filename 'm%v_%d.ts' "
                    "m%v.m3u8",
                    "master.m3u8",
                    "m1_0.ts",
                    {"Clip.ts", "Clip.audio.ts"}},
        stream_case{"dash_templates",
                    "-map 0:v -map 0:a -c copy -f dash -seg_duration 1 -use_template 1 -use_timeline 1 "
                    "-adaptation_sets 'id=0,streams=v id=1,streams=a' d.mpd",
                    "d.mpd", "chunk-stream1-00001.m4s"},
        stream_case{"dash_numbered_templates",
                    "-map 0:v -map 0:a -c copy -f dash -seg_duration 1 -use_template 1 -use_timeline 0 "
                    "-adaptation_sets 'id=0,streams=v id=1,streams=a' n.mpd",
                    "n.mpd", "chunk-stream1-00001.m4s"}),
    [](const testing::TestParamInfo<stream_case>& info) { return std::string(info.param.name); });

namespace {

// A TS stream of four one-second segments s0.ts to s3.ts in v.m3u8.
void make_ts_stream(const temp_dir& media) {
    // The source stays in the folder as source.mp4, beside the segments, and tests decode it for
    // the frames they expect.
    make_source(media.path());
    ASSERT_EQ(run_in(media.path(), ffmpeg + " -v error -i source.mp4 -c copy -f hls -hls_time 1 -hls_playlist_type vod "
                                            "-hls_segment_filename 's%d.ts' v.m3u8"),
              0);
}

}  // namespace

// The window takes LC_NUMERIC from the user's locale; ffmpeg's "#EXTINF:1.000000," must still be read.
TEST(StreamLocale, AGermanUserGetsTheWholeStream) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads;
    make_ts_stream(media);
    // Makes sure that the list really has a decimal point; without one the test would pass
    // whatever the locale does.
    ASSERT_NE(read_file(media.file("v.m3u8")).find("#EXTINF:1."), std::string::npos) << read_file(media.file("v.m3u8"));
    stream_host host(media.path());
    // Created after the list is made and kept to the end of the test, so that it covers the fetch.
    // With a decimal comma in force, locale-aware parsing of "1.000000" ends at the point.
    const german_numbers german;
    if (!german.problem().empty())
        GTEST_SKIP() << german.problem();
    finished_stream got;
    printed([&] { got = fetch(host.server.url("/v.m3u8"), downloads.path(), quick_options()); });
    ASSERT_EQ(got.state, worker_state::finished) << got.why;
    ASSERT_EQ(got.outputs, std::vector<std::string>{downloads.file("Clip.mp4")});
    EXPECT_EQ(frame_hashes(got.outputs[0], "v"), frame_hashes(media.file("source.mp4"), "v"));
}

// Stopped after some segments, the next run goes on at the next one and the result is the uninterrupted one.
TEST(StreamResume, GoesOnAtTheNextSegment) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads, whole;
    make_ts_stream(media);
    stream_host host(media.path());
    // Each answer takes at least 300 ms and there is one connection, so after two segments there
    // is time to stop the download before the other two are in.
    host.delay = std::chrono::milliseconds(300);
    const std::string url = host.server.url("/v.m3u8");
    {
        // The inner block destroys this download before the next one starts on the same folder and
        // the same files.
        stream_download download({url, "", stream_kind::hls, ""}, downloads.path(), "Clip", {}, quick_options(1));
        download.start();
        ASSERT_TRUE(wait_until([&] { return download.segments().done >= 2; }, std::chrono::seconds(60)));
        download.request_stop();
        // A stop has to take effect soon, even while an answer is being waited for.
        ASSERT_TRUE(wait_until([&] { return download.state() != worker_state::running; }, std::chrono::seconds(5)));
        EXPECT_EQ(download.state(), worker_state::stopped);
        EXPECT_EQ(download.segments().total, 4u);
    }
    // A stop keeps the bytes and the record of what they are, and makes no file with the result's
    // name.
    EXPECT_EQ(folder_entries(downloads.path()), (std::vector<std::string>{"Clip.stream.part", "Clip.stream.record"}));
    EXPECT_EQ(host.count("s0.ts"), 1);
    host.delay = std::chrono::milliseconds(0);
    // This run names another page and leaves the kind of stream to be found out, unlike the first,
    // and is still expected to pick up its part.
    const finished_stream resumed = fetch(url, downloads.path(), quick_options());
    ASSERT_EQ(resumed.state, worker_state::finished) << resumed.why;
    EXPECT_EQ(host.count("s0.ts"), 1) << "a segment written before the stop was fetched again";
    EXPECT_EQ(host.count("s3.ts"), 1);
    EXPECT_EQ(folder_entries(downloads.path()), std::vector<std::string>{"Clip.mp4"});
    // Goes to a folder of its own; in the first one it would meet the finished result.
    const finished_stream uninterrupted = fetch(url, whole.path(), quick_options());
    ASSERT_EQ(uninterrupted.state, worker_state::finished) << uninterrupted.why;
    EXPECT_EQ(frame_hashes(resumed.outputs[0], "v"), frame_hashes(uninterrupted.outputs[0], "v"));
    EXPECT_EQ(frame_hashes(resumed.outputs[0], "v").size(), 100u);
}

// A file that takes the result's name meanwhile, not from this page, stays: the result goes beside it.
TEST(StreamResult, NeverReplacesAFileOfAnotherOrigin) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads;
    make_ts_stream(media);
    stream_host host(media.path());
    // In place before the download starts and with no record beside it, so nothing links it to
    // this stream.
    write_file(downloads.path() + "/Clip.mp4", "another video");
    const finished_stream done = fetch(host.server.url("/v.m3u8"), downloads.path(), quick_options());
    ASSERT_EQ(done.state, worker_state::finished) << done.why;
    EXPECT_EQ(read_file(downloads.path() + "/Clip.mp4"), "another video");
    ASSERT_EQ(done.outputs, std::vector<std::string>{downloads.path() + "/Clip (2).mp4"});
    EXPECT_EQ(frame_hashes(done.outputs[0], "v").size(), 100u);
}

// Needs the child program that the tests build beside them.
#ifdef KLIPSA_STREAM_CHILD
// Killed with SIGKILL part-way, the next run goes on after the segments the record claims, which are in the part.
TEST(StreamResume, AKilledDownloadGoesOnAfterWhatItRecorded) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads;
    make_ts_stream(media);
    stream_host host(media.path());
    host.delay = std::chrono::milliseconds(400);
    std::vector<std::string> words{KLIPSA_STREAM_CHILD, host.server.url("/v.m3u8"), downloads.path(), "Clip"};
    std::vector<char*> argv;
    // argv points into the strings themselves, so `words` must be complete before this loop and
    // stay unchanged until the child is spawned.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn takes the program by its path and does not search PATH. The list of arguments
    // has to end with the null pointer added above.
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const std::string record_path = downloads.file("Clip.stream.record");
    // A record that is not there yet, or cannot be read, just means another round of waiting.
    const bool came = wait_until(
        [&] {
            const auto record = read_record(record_path);
            return record && record->tracks.size() == 1 && record->tracks[0].segments >= 2;
        },
        std::chrono::seconds(60));
    // Killed and reaped before the wait's result is checked, so that the child does not outlive
    // the test when the record never came.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(came);
    // Shows that the signal ended the child; one that had exited by itself would not test an
    // interrupted download.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Read again after the child's death, as it may have recorded more segments between the last
    // look and the kill.
    const auto record = read_record(record_path);
    ASSERT_TRUE(record);
    const uint64_t kept = record->tracks[0].segments;
    // The bytes it claims are those of its first segments, in order.
    std::string claimed;
    for (uint64_t i = 0; i < kept; ++i)
        claimed += read_file(media.file("s" + std::to_string(i) + ".ts"));
    EXPECT_EQ(record->tracks[0].bytes, claimed.size());
    // Only the beginning is compared, because the part may hold bytes written after the last
    // record.
    EXPECT_EQ(read_file(downloads.file("Clip.stream.part")).substr(0, claimed.size()), claimed);
    host.delay = std::chrono::milliseconds(0);
    const finished_stream resumed = fetch(host.server.url("/v.m3u8"), downloads.path(), quick_options());
    ASSERT_EQ(resumed.state, worker_state::finished) << resumed.why;
    // The host has counted both runs, so 1 means that the resumed run left the segment alone.
    // Later segments are not checked, since the kill may have come in the middle of fetching one.
    for (uint64_t i = 0; i < kept; ++i)
        EXPECT_EQ(host.count("s" + std::to_string(i) + ".ts"), 1) << "segment " << i << " was fetched again";
    EXPECT_EQ(folder_entries(downloads.path()), std::vector<std::string>{"Clip.mp4"});
    EXPECT_EQ(frame_hashes(resumed.outputs[0], "v"), frame_hashes(media.file("source.mp4"), "v"));
}
#endif

// A list that changed since the stop is fetched from its start, never mixed with the earlier part.
TEST(StreamResume, AChangedListStartsOver) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads;
    make_ts_stream(media);
    stream_host host(media.path());
    // The last segment never arrives, so the first run fails with the earlier ones behind it and
    // leaves something that could be resumed.
    host.fail["s3.ts"] = {404, -1};
    const std::string url = host.server.url("/v.m3u8");
    const finished_stream failed = fetch(url, downloads.path(), quick_options(1));
    EXPECT_EQ(failed.state, worker_state::failed);
    EXPECT_NE(failed.why.find("404"), std::string::npos) << failed.why;
    EXPECT_EQ(folder_entries(downloads.path()), (std::vector<std::string>{"Clip.stream.part", "Clip.stream.record"}));
    // The same segments under other names: another list.
    const std::string list = read_file(media.file("v.m3u8"));
    std::string renamed = list;
    for (int i = 0; i < 4; ++i) {
        const std::string from = "s" + std::to_string(i) + ".ts";
        renamed.replace(renamed.find(from), from.size(), "t" + std::to_string(i) + ".ts");
        ASSERT_EQ(run_in(media.path(), "cp " + from + " t" + std::to_string(i) + ".ts"), 0);
    }
    // The address stays the same, so only the content of the list can show that the earlier part
    // does not belong to it.
    write_file(media.file("v.m3u8"), renamed);
    const finished_stream again = fetch(url, downloads.path(), quick_options());
    ASSERT_EQ(again.state, worker_state::finished) << again.why;
    // The first segment under its new name was requested, so the second run did begin at the
    // start.
    EXPECT_EQ(host.count("t0.ts"), 1);
    EXPECT_EQ(frame_hashes(again.outputs[0], "v"), frame_hashes(media.file("source.mp4"), "v"));
}

// A busy answer is retried; a segment that keeps failing fails the download, with no file claiming to be the video.
TEST(StreamFailure, RetriesThenFailsRatherThanLeaveAGap) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads, other;
    make_ts_stream(media);
    stream_host host(media.path());
    host.fail["s1.ts"] = {503, 2};
    const finished_stream retried = fetch(host.server.url("/v.m3u8"), downloads.path(), quick_options());
    ASSERT_EQ(retried.state, worker_state::finished) << retried.why;
    // Two busy answers and the one that succeeded.
    EXPECT_EQ(host.count("s1.ts"), 3);
    EXPECT_EQ(frame_hashes(retried.outputs[0], "v").size(), 100u);

    host.fail["s2.ts"] = {503, -1};
    download_options options = quick_options();
    options.retries = 2;
    const finished_stream failed = fetch(host.server.url("/v.m3u8"), other.path(), options);
    EXPECT_EQ(failed.state, worker_state::failed);
    // Two retries after the first attempt make 3 requests, and the successful download before had
    // already fetched this segment once from the same host.
    EXPECT_EQ(host.count("s2.ts"), 3 + 1);
    // Part and record files may remain here; what must not exist is a file with the result's name.
    for (const std::string& name : folder_entries(other.path()))
        EXPECT_NE(name, "Clip.mp4");
}

// A segment its key cannot decrypt fails the download with its number, and leaves nothing behind.
TEST(StreamFailure, ASegmentItsKeyCannotDecryptFailsTheDownload) {
    temp_dir media, downloads;
    write_file(media.file("k.key"), "0123456789abcdef");
    write_file(media.file("list"),
               "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:2,\ns.ts\n#EXT-X-ENDLIST\n");
    // Not a whole number of cipher blocks: no key decrypts it.
    write_file(media.file("s.ts"), std::string(100, '\x47'));
    stream_host host(media.path());
    const finished_stream got = fetch(host.server.url("/list"), downloads.path(), quick_options());
    EXPECT_EQ(got.state, worker_state::failed);
    EXPECT_NE(got.why.find("Segment 1 cannot be decrypted with its key"), std::string::npos) << got.why;
    // Fetched once only: a segment that does not decrypt is not tried again, unlike a busy answer.
    EXPECT_EQ(host.count("s.ts"), 1);
    EXPECT_TRUE(folder_entries(downloads.path()).empty());
}

// `list` is the text served as the list, and `words` a piece that the reason for the refusal must
// contain.
struct refused_case {
    const char* name;
    const char* list;
    const char* words;
};

void PrintTo(const refused_case& c, std::ostream* out) { *out << c.name; }

class StreamRefusal : public testing::TestWithParam<refused_case> {};

// Refused with the reason, before any file is made.
TEST_P(StreamRefusal, LeavesNothingBehind) {
    temp_dir media, downloads;
    write_file(media.file("list"), GetParam().list);
    // The segment exists and starts like a real packet, so that a failure can only come from the
    // list and not from a 404.
    write_file(media.file("s.ts"), std::string(188, '\x47'));
    stream_host host(media.path());
    const finished_stream got = fetch(host.server.url("/list"), downloads.path(), quick_options());
    EXPECT_EQ(got.state, worker_state::failed);
    EXPECT_NE(got.why.find(GetParam().words), std::string::npos) << got.why;
    EXPECT_TRUE(folder_entries(downloads.path()).empty());
    // The refusal has to be reached from the list alone, before its segment is requested.
    EXPECT_EQ(host.count("s.ts"), 0);
}

// The live HLS list lacks the #EXT-X-ENDLIST that closes a complete one, and the live DASH one has
// the type "dynamic". The protected cases are told by SAMPLE-AES with a key system's format and by
// a ContentProtection element. The page is no list of either kind.
INSTANTIATE_TEST_SUITE_P(
    Lists, StreamRefusal,
    testing::Values(
        refused_case{"live", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:50\n#EXTINF:2,\ns.ts\n", "live"},
        refused_case{
            "sample_aes",
            "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
            "#EXTINF:2,\ns.ts\n#EXT-X-ENDLIST\n",
            "DRM"},
        refused_case{
            "dash_protected",
            "<MPD type=\"static\" mediaPresentationDuration=\"PT2S\"><Period><AdaptationSet mimeType=\"video/mp4\">"
            "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
            "<Representation id=\"v\" bandwidth=\"1\"><BaseURL>s.ts</BaseURL></Representation>"
            "</AdaptationSet></Period></MPD>",
            "DRM"},
        refused_case{"dash_live",
                     "<MPD type=\"dynamic\"><Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"v\" "
                     "bandwidth=\"1\"><BaseURL>s.ts</BaseURL></Representation></AdaptationSet></Period></MPD>",
                     "live"},
        refused_case{"a_page", "<html><body>no stream</body></html>", "neither"}),
    [](const testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// The rate limit of the settings holds over all the segments together.
// The remux beside the download: ffmpeg is handed a transport stream's bytes as they are written, and what it
// makes holds the source's frames; other bytes than MPEG-TS, or a stop, leave no output behind.
TEST(PipedRemux, CopiesATransportStreamAsItIsWritten) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media;
    make_source(media.path());
    ASSERT_EQ(run_in(media.path(), ffmpeg + " -v error -i source.mp4 -c copy -f mpegts clip.ts"), 0);
    const std::string ts = read_file(media.file("clip.ts"));
    const std::string mp4 = read_file(media.file("source.mp4"));
    ASSERT_GT(ts.size(), 3u << 10);
    // The stop flag given to finish(); false lets the remux run to its end.
    const std::atomic<bool> going{false};
    // Written in four steps, each handed over as it is written.
    const auto written_in_steps = [&](const std::string& bytes, const std::string& part, piped_remux& remux) {
        const unique_fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        for (size_t step = 1; step <= 4; ++step) {
            // Each step starts where the last one ended, also when the size does not divide by
            // four: 10 bytes are cut at 0, 2, 5, 7 and 10. The cuts pay no regard to packets, so
            // one may be split between two steps.
            const size_t from = bytes.size() * (step - 1) / 4, to = bytes.size() * step / 4;
            EXPECT_EQ(::pwrite(fd.get(), bytes.data() + from, to - from, static_cast<off_t>(from)),
                      static_cast<ssize_t>(to - from));
            // feed() is given the number of bytes written so far, not the size of this step.
            remux.feed(fd.get(), to);
        }
        return remux.finish(fd.get(), bytes.size(), going);
    };
    {
        piped_remux remux(ffmpeg, media.file("out.mp4"));
        EXPECT_TRUE(written_in_steps(ts, media.file("ts.part"), remux));
        EXPECT_EQ(frame_hashes(media.file("out.mp4"), "v"), frame_hashes(media.file("source.mp4"), "v"));
        EXPECT_GT(frame_hashes(media.file("out.mp4"), "a").size(), 100u) << "the sound is missing";
    }
    {
        piped_remux remux(ffmpeg, media.file("not-ts.mp4"));
        EXPECT_FALSE(written_in_steps(mp4, media.file("mp4.part"), remux));
        // The MP4 source stands for input that is not MPEG-TS. The remux must report this itself
        // and leave no file, so that the caller can tell it from a result.
        EXPECT_TRUE(remux.given_up());
        EXPECT_NE(::access(media.file("not-ts.mp4").c_str(), F_OK), 0);
    }
    {
        const std::atomic<bool> stop{true};
        piped_remux remux(ffmpeg, media.file("stopped.mp4"));
        const unique_fd fd(::open(media.file("half.part").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_EQ(::pwrite(fd.get(), ts.data(), ts.size() / 2, 0), static_cast<ssize_t>(ts.size() / 2));
        remux.feed(fd.get(), ts.size() / 2);
        // Half the bytes are written, but the full size is announced and the stop flag is already
        // set: finish() has to give up instead of waiting for the rest.
        EXPECT_FALSE(remux.finish(fd.get(), ts.size(), stop));
        EXPECT_NE(::access(media.file("stopped.mp4").c_str(), F_OK), 0) << "a stopped remux left its output";
    }
}

TEST(StreamRate, KeepsToTheLimit) {
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir media, downloads;
    make_ts_stream(media);
    uint64_t bytes = 0;
    for (int i = 0; i < 4; ++i)
        bytes += read_file(media.file("s" + std::to_string(i) + ".ts")).size();
    stream_host host(media.path());
    // Four connections with one limit between them. Were the limit applied to each alone, four
    // segments of about a quarter each would be through in some 1.25 seconds and the check below
    // would fail.
    download_options options = quick_options(4);
    options.max_rate = bytes / 5;  // five seconds' worth
    const auto start = std::chrono::steady_clock::now();
    const finished_stream got = fetch(host.server.url("/v.m3u8"), downloads.path(), options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.state, worker_state::finished) << got.why;
    // The bucket may start full, one second's worth.
    EXPECT_GE(took, std::chrono::milliseconds(3500));
}
