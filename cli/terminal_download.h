#pragma once

#include "settings/download_options.h"
#include "video_pipeline.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace klipsa {

// How the command-line program handles each address.
struct terminal_job {
    bool download = false;  // else it only resolves
    std::string folder = ".";
    download_options options;
    bool show_progress = false;  // a line redrawn in place on standard error
    bool convert = false;
    // Else a video whose finished file from the same page is there is not fetched again.
    bool force = false;
    // Where each address's JSON line goes in place of its block; none for the block.
    std::FILE* json = nullptr;
    std::string convertcmd;
    std::string convert_filename_extension;
    const std::atomic<bool>* interrupted = nullptr;  // set by Ctrl-C
};

// Resolves one address and prints its block on standard output; with
// job.download it then downloads the video into job.folder under its flat
// file name, and converts it when asked, reporting on standard error.
video_end terminal_video(const std::string& url, const terminal_job& job);

}  // namespace klipsa
