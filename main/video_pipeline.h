#pragma once

#include "download/download.h"
#include "failure/failure.h"
#include "resolve/resolver.h"
#include "stream/stream_download.h"
#include "http/time_limits.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace klipsa {

// The moments of one video that a front end shows, in the order they come.
enum class video_step {
    resolving,
    resolve_stopped,
    unresolved,     // why
    resolved,       // record
    saving,         // name, path
    already_there,  // name, path: the finished file from this page, kept
    not_created,    // why
    downloading,
    length_known,      // filesize
    download_stopped,  // progress
    download_failed,   // progress, why
    downloaded,        // progress
    converting,
    converter_not_started,  // why
    conversion_stopped,
    conversion_failed,  // why
    converted,          // converted
    source_deleted,
};

// What is known of the video when a step is shown.
struct video_facts {
    std::string url;
    video_record record;
    std::string name;        // the file's name in the download folder
    std::string path;        // the folder joined with the name; a stream's has no ending until it has come
    std::string part;        // where a download that stops keeps what came, for a later run
    long long filesize = 0;  // KB
    download_progress progress;
    failure_value why;
    std::string converted;       // the converted file's path
    bool already_there = false;  // the finished file was there from this page, and nothing was fetched
    // What a finished stream download tells of its files (stream_notice_words), and those files in the folder as
    // `path` names it, the video first.
    stream_notice notice = stream_notice::none;
    std::vector<std::string> outputs;
};

// How a front end shows one video: its own texts on its own surfaces.
class video_view {
public:
    virtual void show(video_step step, const video_facts& facts) = 0;
    // The share of the file that has arrived while the transfer runs; it may pass 1.
    virtual void show_fraction(double fraction) = 0;
    // At each look at a running download.
    virtual void show_progress(const download_progress& now) = 0;

protected:
    ~video_view() = default;
};

// `progress` is the wait that moves the bar while the body arrives; `steady` every other.
enum class wait_kind { steady, progress };

// How a front end lets time pass while a worker runs.
class worker_wait {
public:
    // Until done() holds: lets time pass as the front end does, calling step() when given.
    virtual void until(const std::function<bool()>& done, wait_kind kind, const std::function<void()>& step) = 0;

protected:
    ~worker_wait() = default;
};

// What the front end chooses, asked at the moment a step needs it.
class video_choices {
public:
    virtual download_options download() = 0;
    // Asked after the download; a record that is not convertible is never converted.
    virtual bool convert_after_download() = 0;
    virtual std::string converted_extension() = 0;
    virtual std::string converter_command() = 0;
    virtual bool delete_after_converting() = 0;
    // Whether a finished file from the same page in the folder is kept rather than fetched again.
    virtual bool keep_downloaded() { return false; }

protected:
    ~video_choices() = default;
};

// What one video came to; `resolved` only from resolve() alone.
enum class video_end { unresolved, resolved, stopped, not_fetched, fetched, conversion_failed, converted };

// Whether the video's file is there at the end: fetched, and converted or not.
inline bool video_saved(video_end end) {
    return end == video_end::fetched || end == video_end::conversion_failed || end == video_end::converted;
}

struct video_front {
    video_view& view;
    worker_wait& wait;
    video_choices& choices;
    // Once set, passed on to whichever worker runs; no later step starts.
    const std::atomic<bool>& stop;
    service_hosts hosts;
    time_limits limits;
    // Where the file goes. When it is the working directory, the download
    // opens the bare name, so a relative folder is not taken twice.
    std::string folder;
    bool folder_is_working_directory = false;
};

// The road of one page address: resolve, name the file, fetch it, convert
// it, each worker polled on the calling thread.
class video_pipeline {
public:
    explicit video_pipeline(video_front front) : front_(std::move(front)) {}

    video_end run(const std::string& url);
    // The first step alone.
    video_end resolve(const std::string& url);

    const video_facts& facts() const { return facts_; }

private:
    video_end fetch();
    // The download of a stream link (record.kind hls or dash), into facts_.path.
    video_end fetch_stream();
    video_end convert_file();
    // How a download that brought no file ended, shown; nothing for a finished one.
    template <typename Worker>
    std::optional<video_end> download_ended(const Worker& worker);
    template <typename Worker>
    void wait_for(Worker& worker, wait_kind kind, const std::function<bool()>& done,
                  const std::function<void()>& step = {});
    void show(video_step step) { front_.view.show(step, facts_); }

    video_front front_;
    video_facts facts_;
};

}  // namespace klipsa
