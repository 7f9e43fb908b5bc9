#pragma once

#include "resolver.h"
#include "segmented_download.h"

#include <atomic>
#include <string>

namespace klipsa {

// How the command-line program downloads one resolved video.
struct terminal_job {
    std::string folder;
    download_options options;
    bool show_progress = false;  // a line redrawn in place on standard error
    bool convert = false;
    std::string convertcmd;
    std::string convert_filename_extension;
    const std::atomic<bool>* interrupted = nullptr;  // set by Ctrl-C
};

enum class terminal_outcome { done, failed, interrupted };

// Downloads the video of `record` into job.folder under its flat file name,
// then converts it when asked. Reports go to standard error.
terminal_outcome download_video(const video_record& record, const terminal_job& job);

}  // namespace klipsa
