#pragma once

#include "download/download.h"
#include "download/segmented_download.h"
#include "failure/failure.h"
#include "http/time_limits.h"
#include "settings/download_options.h"
#include "work/worker_end.h"
#include "work/worker_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace klipsa {

enum class stream_kind { unknown, hls, dash };  // unknown: told by the list's own first bytes

// A stream link as the page's media step finds it.
struct stream_link {
    std::string url;      // of the HLS playlist (master or media) or the DASH manifest
    std::string referer;  // the page it was found on; sent with every request, empty for none
    stream_kind kind = stream_kind::unknown;
    // The address the result is recorded as coming from, where it differs from the referer (a page that was
    // redirected); only a file from it is replaced by the result.
    std::string page;
};

// What a finished stream download has to tell besides its files; the front end words it (stream_notice_words).
enum class stream_notice {
    none,
    parts_kept,  // ffmpeg could not join the parts: they are the files, as they came
    two_files,   // no ffmpeg: the video and its sound are two files
};

// The line a front end shows for `notice`, given the files the download made (the video first).
std::string stream_notice_words(stream_notice notice, const std::vector<std::string>& outputs);

// A stream's segments counted.
struct stream_segments {
    uint64_t done = 0;
    uint64_t total = 0;  // 0 until the list is read
};

// Downloads an HLS or DASH stream into one file named after the title in `folder`, on a thread of its own: its
// segments fetched in parallel on the engine, appended in order to "<title>.stream.part" (the audio apart to
// "<title>.audio.stream.part"), with "<title>.stream.record" telling how far it is, so a stopped or killed
// download goes on at the next segment. At the end the parts become "<title>.ts" or "<title>.mp4"; where ffmpeg
// is installed, an MPEG-TS result is remuxed to .mp4 and separate sound joined to its video (-c copy, never
// re-encoded; .mkv where MP4 cannot hold the codecs).
class stream_download {
public:
    // A relative folder is taken in the working directory of this moment.
    stream_download(stream_link link, const std::string& folder, const std::string& title, time_limits limits = {},
                    download_options options = {});
    ~stream_download();
    stream_download(const stream_download&) = delete;
    stream_download& operator=(const stream_download&) = delete;

    void start();
    void run();
    // The transfer ends soon (well within a second); what is written stays for a later run.
    void request_stop() { stop_.store(true, std::memory_order_release); }

    worker_state state() const { return end_.state(); }
    // Read only once state() has left running.
    const failure_value& why() const { return end_.why(); }
    std::string failure() const { return failure_words(why()); }
    // The files it made, the video first; read only once state() is finished.
    const std::vector<std::string>& outputs() const { return outputs_; }
    // What the front end tells of the files; read only once state() is finished.
    stream_notice notice() const { return notice_; }

    // Bytes, rate and length as the single-file download tells them; the length is an estimate from the
    // segments done until all have come.
    download_progress progress() const;
    stream_segments segments() const;

    const stream_link link;

private:
    download_outcome fetch();
    const std::string& owner_page() const { return link.page.empty() ? link.referer : link.page; }

    const std::string folder_;
    const std::string stem_;
    const time_limits limits_;
    const download_options options_;
    std::vector<std::string> outputs_;
    stream_notice notice_ = stream_notice::none;
    std::atomic<uint64_t> arrived_{0};
    std::atomic<uint64_t> length_{0};
    std::atomic<int> attempt_{1};
    std::atomic<int64_t> retry_at_{0};
    std::atomic<uint64_t> resumed_{0};
    std::atomic<uint64_t> segments_done_{0};
    std::atomic<uint64_t> segments_total_{0};
    std::atomic<bool> stop_{false};
    worker_end end_;
    worker_thread thread_;
};

// The endings a stream's video takes after its stem, whichever container it came in.
inline const std::vector<std::string>& stream_video_endings() {
    static const std::vector<std::string> endings{".mp4", ".mkv", ".ts", ".aac"};
    return endings;
}

// Where a stopped stream download keeps what came, for the stem it was given (folder and title joined).
std::string stream_part_path(const std::string& stem);

// The one door for a found stream link: a stream_download, started.
std::unique_ptr<stream_download> download_stream(const stream_link& link, const std::string& folder,
                                                 const std::string& title, const time_limits& limits,
                                                 const download_options& options);

}  // namespace klipsa
