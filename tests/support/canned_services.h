#pragma once

#include "fake_server.h"

#include <cstdint>
#include <string>

namespace fake {

// The byte at `offset` of every generated video file, so a test can check a
// download without keeping the file in memory.
char video_byte(uint64_t offset);
std::string video_bytes(uint64_t offset, size_t count);

// Streams a generated file of `size` bytes in pieces.
void send_video(reply_channel& channel, uint64_t size, const header_list& headers);

// Routes that play the outside services:
//   /watch?v=ID          YouTube-like watch pages (see the ids in the .cpp)
//   /get_video?video_id  the final check's answers
//   / (POST)             the link-resolver form
//   /clip/NAME           title pages of other sites
//   /files/NAME?size=N   generated video files
// `link_host` is the host (with port, if any) written into links and "Location"
// headers: "youtube.com" behind a hosts file, or the server's own address.
void add_canned_services(server& s, const std::string& link_host);

// Misbehaving file servers for the download worker:
//   /fault/stall-head                 silence before the status line
//   /fault/stall-body?size=N&sent=K   announces N bytes, sends K, then silence
//   /fault/cut?size=N&sent=K          announces N bytes, sends K and closes
//   /fault/slow?size=N&gap=MS         N bytes in ten pieces, MS apart
//   /fault/no-length?size=N           N bytes without a "Content-Length"
//   /hop/COUNT/END                    COUNT redirects (absolute URL, absolute path and
//                                     relative path by turns, each with a small body),
//                                     then END bytes of video, or 404 when END is "missing"
//   /loop                             redirects to itself
// Sending more than announced is /fault/cut with K above N.
void add_file_faults(server& s);

// The verification code the canned watch page of "abc123" carries.
inline constexpr const char* canned_code = "vjVQa1PpcFO";

}  // namespace fake
