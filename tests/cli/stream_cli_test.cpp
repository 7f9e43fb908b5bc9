// The real klipsa program on pages whose video is an HLS playlist or a DASH manifest, inside a private network
// where media.example.org is this test's own server. The streams are made with ffmpeg from one clip, and each
// result is compared with the clip frame by frame (ffmpeg -f framemd5).
#include "fake_server.h"
#include "files/file_origin.h"
#include "private_network.h"
#include "system/service_config.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include "stream/stream_record.h"

#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

// An absolute path, so the test's own use of ffmpeg doesn't depend on the PATH handed to the
// program.
const std::string ffmpeg = "/usr/bin/ffmpeg";
const std::string host = "media.example.org";

// Empty when the private network is up; otherwise the reason with which each test is skipped.
std::string namespace_problem;

// Runs a shell command in `folder`; its output goes to `out` when given.
int run_in(const std::string& folder, const std::string& command, std::string* out = nullptr) {
    // The parentheses make the redirection cover the whole command, including its pipes and &&
    // chains, and keep an `exit` inside it from leaving more than the subshell. The folder stands
    // in single quotes, so its path must not contain one.
    const std::string line = "cd '" + folder + "' && ( " + command + " )" + (out ? "" : " >/dev/null 2>&1");
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t got = 0;
    // Reads to the end even when nobody wants the output, so the command has finished writing
    // before pclose collects its status.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (out)
            out->append(buffer, got);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit code and gives -1, so callers can treat whatever
    // isn't 0 as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hashes of the decoded video frames, without their times, which a remux may shift.
std::vector<std::string> video_frames(const std::string& file) {
    std::string out;
    // If ffmpeg can't read the file the list comes back empty or short, and the comparison with
    // the clip's frames fails.
    run_in("/", ffmpeg + " -v error -i '" + file + "' -map 0:v -f framemd5 - 2>/dev/null", &out);
    std::vector<std::string> hashes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// grep counts the lines that aren't header lines, one for each decoded audio frame. A file without
// sound gives 0.
size_t audio_frames(const std::string& file) {
    std::string out;
    run_in("/", ffmpeg + " -v error -i '" + file + "' -map 0:a -f framemd5 - 2>/dev/null | grep -vc '^#'", &out);
    return out.empty() ? 0 : std::stoul(out);
}

// The result is used twice: as the Content-Type, and by the server to tell media files, whose
// answers can be delayed, from lists and keys.
const char* type_of(const std::string& name) {
    const auto ends = [&](const char* ending) {
        const std::string e(ending);
        // The size check comes first because the subtraction would wrap around for a name shorter
        // than the ending, and compare would throw.
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".m3u8"))
        return "application/vnd.apple.mpegurl";
    if (ends(".mpd"))
        return "application/dash+xml";
    if (ends(".ts"))
        return "video/mp2t";
    return ends(".m4s") || ends(".mp4") ? "video/mp4" : "application/octet-stream";
}

// Serves the streams' folder, ranges included; /page/LIST is a web page whose video is /LIST.
struct stream_host {
    explicit stream_host(std::string root) : folder(std::move(root)), server(80) {
        // One handler makes the page for whichever list is asked for: /page/media/ts.m3u8 loses
        // its first 6 characters and the video's address becomes /media/ts.m3u8. The title "Clip"
        // is where the saved file gets its name.
        server.on("/page/*", [](const fake::request& request, fake::reply_channel& reply) {
            const std::string list = request.path().substr(6);
            reply.answer(200, "OK", {{"Content-Type", "text/html; charset=utf-8"}},
                         "<!DOCTYPE html><html><head><title>Clip</title></head><body><video src=\"/" + list +
                             "\"></video></body></html>");
        });
        server.on("/media/*", [this](const fake::request& request, fake::reply_channel& reply) {
            const std::string name = request.path().substr(7);
            {
                // The request is counted when it arrives, before the delay and before a possible
                // 404, so a test can react while the answer is still on its way. The lock ends
                // with this block, so a delayed answer doesn't hold up the other threads or
                // count().
                std::lock_guard<std::mutex> lock(mutex);
                ++fetched[name];
            }
            if (name.find("..") != std::string::npos || !file_exists(folder + "/" + name)) {
                reply.answer(404, "Not Found", {}, "");
                return;
            }
            // Lists and keys are answered at once; only names with a video type wait.
            const bool segment = std::string(type_of(name)).rfind("video/", 0) == 0;
            if (const auto wait = delay.load(); segment && wait.count() > 0)
                std::this_thread::sleep_for(wait);
            const std::string body = read_file(folder + "/" + name);
            const std::string range = request.header("Range");
            unsigned long long first = 0, last = 0;
            // Only a range with both ends inside the file gets a 206. Others, such as
            // "bytes=100-", fall through to the whole file with 200.
            if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
                first <= last && last < body.size()) {
                // Both ends of an HTTP range belong to it, hence the + 1: bytes=0-99 gives 100
                // bytes.
                reply.answer(206, "Partial Content",
                             {{"Content-Type", type_of(name)},
                              {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(body.size())}},
                             std::string_view(body).substr(first, last - first + 1));
                return;
            }
            reply.answer(200, "OK", {{"Content-Type", type_of(name)}}, body);
        });
    }
    // A name that was never asked for gives 0. Looking it up adds an entry to the map, so this too
    // needs the lock and can't be const.
    int count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return fetched[name];
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        fetched.clear();
    }

    std::string folder;
    std::mutex mutex;
    std::map<std::string, int> fetched;
    // Before each segment's answer, set by the test while the server's threads answer.
    std::atomic<std::chrono::milliseconds> delay{0ms};
    // Declared last on purpose of order: the members its handlers use exist before it starts, and
    // it is destroyed before they are.
    fake::server server;
};

std::unique_ptr<temp_dir> media;
std::unique_ptr<stream_host> streams;
// The frame hashes of source.mp4, which each saved video has to match. main makes sure that there
// are 100 of them.
std::vector<std::string> source_frames;
// Why the streams couldn't be made, empty when they are ready.
std::string media_problem;

std::string page_of(const std::string& list) { return "http://" + host + "/page/media/" + list; }

// The streams of the cases, each in its own names beside one clip of 4 s (100 frames, a key frame each second).
std::string make_streams(const std::string& folder) {
    // The clip's frames are copied, not encoded again, so each stream decodes to the same hashes
    // as the clip. Cutting at 1 s gives four segments.
    const std::string hls = ffmpeg + " -v error -i source.mp4 -c copy -f hls -hls_time 1 -hls_playlist_type vod ";
    // AES-128 needs exactly 16 bytes. The hex digits after -K below spell the same key, so the two
    // have to be changed together.
    const std::string key = "0123456789abcdef";
    write_file(folder + "/k.key", key);
    // The three lines ffmpeg expects: the key's address as it goes into the playlist, the file to
    // read the key from, and the IV in hex.
    write_file(folder + "/keyinfo_iv", "k.key\n" + folder + "/k.key\n00112233445566778899aabbccddeeff\n");
    // The first command makes the clip the others read. A key frame each 25 frames at 25 frames a
    // second, with scene cuts off, lets it split exactly at whole seconds. For sequence.m3u8,
    // printf turns 7 into 31 zeros and a 7, the IV that follows from the sequence number when the
    // key line gives none. sed adds such a line, and the closing grep makes the command fail if
    // sed found nothing to change.
    const std::vector<std::string> commands{
        ffmpeg + " -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                 "-t 4 -c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 32k source.mp4",
        hls + "-hls_segment_filename 's%d.ts' ts.m3u8",
        hls + "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename 'f%d.m4s' fmp4.m3u8",
        hls + "-hls_key_info_file keyinfo_iv -hls_segment_filename 'i%d.ts' iv.m3u8",
        // ffmpeg writes one IV for every segment; these are each encrypted under their own sequence number.
        hls + "-start_number 7 -hls_segment_filename 'e%d.ts' sequence.m3u8 && for n in 7 8 9 10; do openssl enc "
              "-aes-128-cbc -K 30313233343536373839616263646566 -iv $(printf %032x $n) -in e$n.ts -out e$n.enc && "
              "mv e$n.enc e$n.ts || exit 1; done && sed -i "
              "'s/^#EXT-X-MEDIA-SEQUENCE:7$/&\\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"/' sequence.m3u8 && "
              "grep -q 'METHOD=AES-128,URI=\"k.key\"$' sequence.m3u8",
        hls + "-hls_flags single_file -hls_segment_filename ranges.ts ranges.m3u8",
        ffmpeg + " -v error -i source.mp4 -map 0:v -map 0:a -c copy -f hls -hls_time 1 -hls_playlist_type vod "
                 "-var_stream_map 'v:0,agroup:aud a:0,agroup:aud' -master_pl_name master.m3u8 "
                 "-hls_segment_filename 'm%v_%d.ts' m%v.m3u8",
        ffmpeg + " -v error -i source.mp4 -map 0:v -map 0:a -c copy -f dash -seg_duration 1 -use_template 1 "
                 "-use_timeline 1 -adaptation_sets 'id=0,streams=v id=1,streams=a' d.mpd",
    };
    for (const std::string& command : commands)
        if (run_in(folder, command) != 0)
            return "could not make the streams: " + command;
    // Live because it has no end tag. Its segment s0.ts exists from the first playlist, so a
    // program that went ahead would succeed and be noticed.
    write_file(folder + "/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:50\n#EXTINF:1,\ns0.ts\n");
    // This list does have its end tag, so the key method is the reason left to refuse it.
    write_file(folder + "/drm.m3u8",
               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\",KEYFORMAT="
               "\"com.apple.streamingkeydelivery\"\n#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n");
    return "";
}

class KlipsaStream : public testing::Test {
protected:
    void SetUp() override {
        if (!namespace_problem.empty())
            GTEST_SKIP() << "no private network for the end-to-end tests: " << namespace_problem;
        if (!media_problem.empty())
            GTEST_SKIP() << media_problem;
        // The server outlives the single test, so a delay or a count left by the one before has to
        // be cleared. The checks above come first because `streams` can be null when the set-up
        // failed.
        streams->delay = 0ms;
        streams->forget();
    }

    // HOME is a fresh folder for each test, so the program finds no settings except those a test
    // writes there.
    std::vector<std::string> env() const { return {"LANG=C", "HOME=" + home.path()}; }
    // The working folder is `videos`, which is why the messages name the results as ./Clip.mp4.
    process_result klipsa(const std::string& list, const process_extras& extras = {}) const {
        return run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", page_of(list)}, env(), videos.path(), 60s,
                           extras);
    }
    // One connection and a checkpoint at each segment, so that a stop part-way falls between segments.
    void one_at_a_time() const { write_file(home.file(".xklipsarc"), "[download]\nconnections = 1\n"); }

    temp_dir home;
    // Kept apart from `home`, so that a listing shows what the download left and not the settings
    // file.
    temp_dir videos;
};

struct stream_case {
    const char* name;
    const char* list;
    const char* probe;  // a file of the stream, fetched `times` times
    int times = 1;
};

void PrintTo(const stream_case& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to the common fixture, so the cases share its set-up and helpers.
class KlipsaStreams : public KlipsaStream, public testing::WithParamInterface<stream_case> {};

}  // namespace

TEST_P(KlipsaStreams, SavesTheClipsFramesInOneFile) {
    const stream_case& c = GetParam();
    const process_result run = klipsa(c.list);
    // Stops here on a failure, since the checks below need the saved file.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Clip.mp4"}) << run.err;
    EXPECT_NE(run.err.find("Saved ./Clip.mp4\n"), std::string::npos) << run.err;
    EXPECT_EQ(video_frames(videos.file("Clip.mp4")), source_frames);
    // 4 s at 22050 samples a second are 88200 samples, about 86 AAC frames of 1024. The limit of
    // 50 leaves room for a few lost at the edges, but not for missing half the sound.
    EXPECT_GT(audio_frames(videos.file("Clip.mp4")), 50u) << "the sound is missing";
    EXPECT_EQ(streams->count(c.probe), c.times) << c.probe;
}

// Each probe is a file its kind of stream can't do without, such as the init segment, the key or
// the first sound segment. The exact count also shows that nothing was fetched twice.
INSTANTIATE_TEST_SUITE_P(Streams, KlipsaStreams,
                         testing::Values(stream_case{"hls_ts", "ts.m3u8", "s1.ts"},
                                         stream_case{"hls_fmp4", "fmp4.m3u8", "init.mp4"},
                                         stream_case{"hls_aes_given_iv", "iv.m3u8", "k.key"},
                                         stream_case{"hls_aes_iv_from_sequence_7", "sequence.m3u8", "e7.ts"},
                                         // One file, a range of it for each of the four segments.
                                         stream_case{"hls_byte_ranges", "ranges.m3u8", "ranges.ts", 4},
                                         // The sound's own segments, joined to the video in the one file.
                                         stream_case{"hls_separate_audio", "master.m3u8", "m1_0.ts"},
                                         stream_case{"dash_segment_template", "d.mpd", "chunk-stream1-00001.m4s"}),
                         [](const testing::TestParamInfo<stream_case>& info) { return std::string(info.param.name); });

// On a terminal the progress line counts the segments, and never gets wider than the terminal.
TEST_F(KlipsaStream, TheProgressLineCountsSegmentsWithinTheTerminal) {
    one_at_a_time();
    // Each segment takes at least this long, which gives the progress line time to be drawn
    // between them.
    streams->delay = 300ms;
    process_extras extras;
    extras.error_on_terminal = true;
    extras.terminal_columns = 60;
    const process_result run = klipsa("ts.m3u8", extras);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("segment 2 of 4"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("segment 4 of 4"), std::string::npos) << run.err;
    std::string err = run.err;
    // The sequence that clears the rest of the line takes up no columns, so its three bytes are
    // removed before the width is measured.
    for (size_t at; (at = err.find("\033[K")) != std::string::npos;)
        err.erase(at, 3);
    std::string line;
    for (char c : err) {
        // The progress line is redrawn after a carriage return, so that ends a line here just as a
        // newline does. It must stay below 60, as a line that fills the last column can make the
        // terminal wrap.
        if (c == '\r' || c == '\n') {
            EXPECT_LT(line.size(), 60u) << line;
            line.clear();
        } else {
            line += c;
        }
    }
}

// Stopped with Ctrl-C part-way, the next run goes on at the next segment, and the file is the uninterrupted one.
TEST_F(KlipsaStream, CtrlCKeepsTheSegmentsAndTheNextRunGoesOn) {
    one_at_a_time();
    streams->delay = 300ms;
    bool sent = false;
    process_extras extras;
    extras.meanwhile = [&](pid_t pid) {
        // With one connection, a request for s2.ts means that s0.ts and s1.ts have already come,
        // while the delay still holds s2.ts back. `sent` keeps the signal from being sent again at
        // the next call.
        if (!sent && streams->count("s2.ts") > 0) {
            kill(pid, SIGINT);
            sent = true;
        }
    };
    const process_result stopped = klipsa("ts.m3u8", extras);
    ASSERT_TRUE(sent) << stopped.err;
    // 128 plus the number of SIGINT, 2, as shells report it.
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("Download stopped; run the same command again to continue ./Clip\n"), std::string::npos)
        << stopped.err;
    // The part file holds the data so far and the record says how far it goes; the next run needs
    // both.
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Clip.stream.part", "Clip.stream.record"}));
    streams->delay = 0ms;
    const process_result again = klipsa("ts.m3u8");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("Continuing Clip at "), std::string::npos) << again.err;
    // The counts aren't cleared between the runs, so 1 means fetched by the first run and not
    // again by the second.
    EXPECT_EQ(streams->count("s0.ts"), 1) << "a segment kept at the stop was fetched again";
    EXPECT_EQ(streams->count("s1.ts"), 1) << "a segment kept at the stop was fetched again";
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Clip.mp4"});
    EXPECT_EQ(video_frames(videos.file("Clip.mp4")), source_frames);
}

// Killed with SIGKILL part-way, the next run goes on after what the record claims, and the file is the same.
TEST_F(KlipsaStream, AKilledDownloadGoesOnAfterWhatItRecorded) {
    one_at_a_time();
    // The record is written every 2 s: by then two segments have come.
    streams->delay = 800ms;
    const std::string record_path = videos.file("Clip.stream.record");
    // The number of segments the record claimed at the kill. While it is 0 the program hasn't been
    // killed yet, so it also serves as the flag for that.
    uint64_t kept = 0;
    process_extras extras;
    extras.meanwhile = [&](pid_t pid) {
        if (kept != 0)
            return;
        const auto record = klipsa::read_record(record_path);
        // The record may not exist yet, so a failed read just means waiting for the next call.
        // There is one track because the segments of ts.m3u8 carry picture and sound together.
        if (record && record->tracks.size() == 1 && record->tracks[0].segments >= 2) {
            kill(pid, SIGKILL);
            kept = record->tracks[0].segments;
        }
    };
    const process_result killed = klipsa("ts.m3u8", extras);
    // If the download ended before a record with two segments was seen, nothing was interrupted
    // and the rest would prove nothing.
    ASSERT_NE(kept, 0u) << killed.err;
    EXPECT_NE(killed.exit_code, 0);
    streams->delay = 0ms;
    // Taken between the runs, so the comparison below sees only what the second run adds.
    const int fetched_before = streams->count("s0.ts");
    const process_result again = klipsa("ts.m3u8");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(streams->count("s0.ts"), fetched_before) << "a segment the record claimed was fetched again";
    EXPECT_EQ(folder_entries(videos.path()), std::vector<std::string>{"Clip.mp4"});
    EXPECT_EQ(video_frames(videos.file("Clip.mp4")), source_frames);
}

// Another video's file of the name stays: the stream goes beside it, and a second run keeps what it fetched.
TEST_F(KlipsaStream, NeverReplacesAnotherVideoAndKeepsItsOwn) {
    write_file(videos.file("Clip.mp4"), "another video");
    const process_result run = klipsa("ts.m3u8");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(videos.file("Clip.mp4")), "another video");
    // The name Clip.mp4 is taken, so the stream gets the next free one with a number.
    EXPECT_EQ(video_frames(videos.file("Clip (2).mp4")), source_frames);
    const process_result again = klipsa("ts.m3u8");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The second run has to recognise its own file under the numbered name, rather than start a
    // third one.
    EXPECT_NE(again.err.find("Already downloaded: Clip (2).mp4"), std::string::npos) << again.err;
    // In this order because a space sorts before a dot.
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Clip (2).mp4", "Clip.mp4"}));
}

// Gives an empty string when the attribute is missing or longer than the buffer. The value has no
// closing zero byte, so its length comes from the returned size. A symbolic link is not followed.
std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<size_t>(size));
}

// The page is recorded on the stream's file, and the converter runs on it as on a single file's.
TEST_F(KlipsaStream, RecordsThePageAndConvertsTheResult) {
    const process_result run =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", "--convert", page_of("fmp4.m3u8")}, env(),
                    videos.path(), 60s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The whole error output is compared: away from a terminal these two lines are all that may
    // appear, with no progress line.
    EXPECT_EQ(run.err, "Saved ./Clip.mp4\nConverted to ./Clip.mp3\n");
    EXPECT_EQ(attribute(videos.file("Clip.mp4"), klipsa::referrer_attribute), page_of("fmp4.m3u8"));
    // The origin is the playlist's address, not that of a segment, while the referrer is the page
    // that showed the video.
    EXPECT_EQ(attribute(videos.file("Clip.mp4"), klipsa::origin_attribute), "http://" + host + "/media/fmp4.m3u8");
    EXPECT_EQ(attribute(videos.file("Clip.mp3"), klipsa::referrer_attribute), page_of("fmp4.m3u8"));
    EXPECT_GT(audio_frames(videos.file("Clip.mp3")), 50u);
}

// Without ffmpeg the sound stays apart from its video, and the terminal says so beside the other download lines.
TEST_F(KlipsaStream, WithoutFfmpegSaysTheSoundIsKeptApart) {
    // An empty folder as the whole PATH hides ffmpeg from the program although it is installed for
    // the test itself.
    temp_dir no_programs;
    const process_result run =
        run_process({std::string(KLIPSA_BIN_DIR) + "/klipsa", "-d", page_of("master.m3u8")},
                    {"LANG=C", "HOME=" + home.path(), "PATH=" + no_programs.path()}, videos.path(), 60s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // master.m3u8 keeps its sound in separate segments. With nothing to join them, both tracks
    // stay as they came, in MPEG-TS files.
    EXPECT_EQ(folder_entries(videos.path()), (std::vector<std::string>{"Clip.audio.ts", "Clip.ts"}));
    EXPECT_NE(run.err.find("ffmpeg is not installed, so the video and its sound are kept as two files: ./Clip.ts and "
                           "./Clip.audio.ts\nSaved ./Clip.ts\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("ffmpeg"), std::string::npos) << "the notice is a download line, not one of the block";
}

// `line` is looked for in the error output together with its closing newline, so the message must
// not go on after it.
struct refused_case {
    const char* name;
    const char* list;
    const char* line;
};

void PrintTo(const refused_case& c, std::ostream* out) { *out << c.name; }

class KlipsaRefuses : public KlipsaStream, public testing::WithParamInterface<refused_case> {};

TEST_P(KlipsaRefuses, SaysWhyAndLeavesNothingBehind) {
    const process_result run = klipsa(GetParam().list);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().line), std::string::npos) << run.err;
    EXPECT_TRUE(folder_entries(videos.path()).empty());
    // Both lists name s0.ts, which the server does have. No request for it shows that the refusal
    // came from reading the list alone.
    EXPECT_EQ(streams->count("s0.ts"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, KlipsaRefuses,
    testing::Values(refused_case{"drm", "drm.m3u8",
                                 "Download failed: The stream is protected against copying (DRM); it is not "
                                 "downloaded\n"},
                    refused_case{"live", "live.m3u8",
                                 "Download failed: The stream is live and has no end yet; only finished streams are "
                                 "downloaded\n"}),
    [](const testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    testing::InitGoogleTest(&argc, argv);
    // Entered before stream_host opens port 80, so that the port belongs to the private network
    // and `host` leads to this server.
    namespace_problem = enter_private_network({host, klipsa::build::resolver_host, klipsa::build::video_host});
    if (namespace_problem.empty()) {
        if (access(ffmpeg.c_str(), X_OK) != 0) {
            media_problem = "ffmpeg is not installed";
        } else {
            media = std::make_unique<temp_dir>();
            media_problem = make_streams(media->path());
            if (media_problem.empty()) {
                source_frames = video_frames(media->file("source.mp4"));
                // 4 s at 25 frames a second. Without this check an empty list could be compared
                // with another empty list and pass.
                if (source_frames.size() != 100)
                    media_problem = "the clip has " + std::to_string(source_frames.size()) + " frames, not 100";
            }
            // Created even when the streams couldn't be made; the tests then skip on media_problem
            // before they use it.
            streams = std::make_unique<stream_host>(media->path());
        }
    }
    const int result = RUN_ALL_TESTS();
    // The server reads its files from the folder, so it goes first.
    streams.reset();
    media.reset();
    return result;
}
