#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace klipsa {

// The ffmpeg on PATH, or an empty text when there is none.
std::string find_ffmpeg();

// Runs ffmpeg to copy the streams of `inputs` (a video, then its sound when apart) into `output` in the container
// `format` ("mp4", "matroska"), never re-encoding. True when it ended well; a stop ends it at once.
bool remux(const std::string& ffmpeg, const std::vector<std::string>& inputs, const std::string& output,
           const std::string& format, const std::atomic<bool>& stop);

}  // namespace klipsa
