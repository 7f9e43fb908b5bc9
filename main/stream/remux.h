#pragma once

#include "system/handles.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace klipsa {

// The ffmpeg on PATH, or an empty text when there is none.
std::string find_ffmpeg();

// Runs ffmpeg to copy the streams of `inputs` (a video, then its sound when apart) into `output` in the container
// `format` ("mp4", "matroska"), never re-encoding. True when it ended well; a stop ends it at once.
bool remux(const std::string& ffmpeg, const std::vector<std::string>& inputs, const std::string& output,
           const std::string& format, const std::atomic<bool>& stop);

// ffmpeg copying one MPEG-TS track into MP4 while its segments still come: it reads the part file's bytes, as they
// are written in order, through a socket, so that at the end only the last ones and the index are left to do.
// The socket, not a pipe: a write to a pipe whose reader has gone raises SIGPIPE in the whole program.
class piped_remux {
public:
    piped_remux(std::string ffmpeg, std::string output);
    ~piped_remux();  // an unfinished remux is ended and waited for, and its output removed
    piped_remux(const piped_remux&) = delete;
    piped_remux& operator=(const piped_remux&) = delete;

    // Hands ffmpeg what it takes now of the first `written` bytes of the part file, without waiting. ffmpeg starts
    // with the first bytes; where they are no MPEG-TS, or ffmpeg cannot start or ends early, the remux is given up.
    void feed(int part, uint64_t written);
    // The socket to wait on until it takes more, or -1 when nothing waits for it.
    int waits_on(uint64_t written) const;
    // Hands over the rest, ends the input and waits for ffmpeg: true when the output holds the whole track. A stop
    // ends it at once.
    bool finish(int part, uint64_t written, const std::atomic<bool>& stop);
    bool given_up() const { return given_up_; }

private:
    void give_up();

    const std::string ffmpeg_;
    const std::string output_;
    unique_fd socket_;
    pid_t child_ = -1;
    uint64_t fed_ = 0;
    bool given_up_ = false;
};

}  // namespace klipsa
