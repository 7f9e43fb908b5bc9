#pragma once

#include "fake_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

// The byte at `offset` of every generated video file, so a test can check a
// download without keeping the file in memory. Version 2 (a file changed on
// the server) differs from version 1 at every offset.
char video_byte(uint64_t offset, int version = 1);
std::string video_bytes(uint64_t offset, size_t count, int version = 1);

// Streams a generated file of `size` bytes in pieces.
void send_video(reply_channel& channel, uint64_t size, const header_list& headers);

// Routes that play the outside services:
//   /watch?v=ID          YouTube-like watch pages (see the ids in the .cpp and
//                        hostile_titles)
//   /get_video?video_id  the final check's answers; the id "capped" leads to a
//                        /ranged file of 60 MB at 500 kB/s a connection, to watch
//                        a download part-way; "esclink" answers a Location with
//                        control bytes, "escreason" a 404 with control bytes in
//                        its reason phrase, "relative" a Location of a path only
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
//   /fault/folded?sent=K              " Content-Length: 100" folded onto the field before it, then
//                                     "Content-Length: 200"; K body bytes
//   /fault/folded-first?sent=K        a folded line right after the status line
//   /fault/two-lengths?sent=K         "Content-Length: 100" and "Content-Length: 200"
//   /fault/long-header?sent=K         a header line of 256 KiB before "Content-Length: 200"
//   /fault/huge-length?length=N       announces N bytes, sends 1024 and closes
//   /ranged/NAME?size=N&...           a file of N bytes that knows ranges, see below
// Sending more than announced is /fault/cut with K above N.
//
// /ranged/NAME answers with "Accept-Ranges: bytes", a strong ETag
// "NAME-vV-N", a fixed "Last-Modified" per version V, "Content-Length" and
// "Connection: close" (see keepalive). It honours "Range: bytes=A-", "bytes=A-B" and
// "bytes=-S" with 206 and "Content-Range: bytes A-B/N" (416 when A >= N),
// and ignores a Range whose "If-Range" matches neither the current ETag nor
// the current Last-Modified (200, whole file). More options, all combinable:
//   cut=K             every answer closes after K body bytes
//   stall_after=K     every answer sends K body bytes, then stays silent
//   cut_first=J       only the first J requests are cut or stall
//   rate=R            at most R body bytes a second on each connection
//   shared_rate=R     at most R body bytes a second for all answers of the path
//                     together, as through one narrow link
//   noranges=1        ignores Range and If-Range: always 200, no Accept-Ranges
//   change_after=M    after M requests the file is version 2: new ETag, new
//                     Last-Modified, other bytes
//   busy=J&status=S&retry_after=T
//                     the first J requests answer S (503 by default) with
//                     "Retry-After: T" when T is given, and a short body
//   nolength=1        no "Content-Length"
//   etag=weak|none    the ETag is weak ("W/" before it), or there is none
//   nodate=1          no "Last-Modified"
//   ignore_if_range=1 sends the range asked for whatever If-Range says
//   ignore_range=1    says "Accept-Ranges: bytes", yet always answers 200
//   whole_at=J        the J-th request gets 200 and the whole file
//   whole_from=J      the J-th request and every later one get 200 and the whole file
//   unknown_total=1   "Content-Range: bytes A-B/*"
//   most=K            a 206 carries at most K bytes, and says so in its Content-Range
//   outage_from=J&outage_ms=T
//                     from the J-th request on, every request for T ms answers
//                     as `busy` does
//   keepalive=1       a complete answer has no "Connection: close" and leaves
//                     the connection open for the next request; a cut or
//                     stalling one, or one without a length, still closes it
//   max_keepalive=N   with keepalive=1, the N-th request on a connection is
//                     answered with "Connection: close" and is its last
//   latency=T         each answer waits T ms before its head, as over a long
//                     round trip
//   fast_first=K&fast_rate=F
//                     the first K body bytes of each connection go at F bytes
//                     a second (as fast as they can without F), only then at
//                     `rate`: a window that grows until loss holds it back
//   crawl_at=J&crawl_rate=C&crawl_after=K
//                     the J-th request's body goes at C bytes a second after
//                     its first K bytes (0 by default): a new connection that
//                     gets a small share of a path another fills
// Requests are counted by path (request::ordinal), whatever they were
// answered, so use a NAME of its own for each case and see
// server::bytes_sent for what went out, and request::connection for the
// connection each came on.
void add_file_faults(server& s);

// Watch pages whose titles a hostile site would choose: /watch?v=ID gives
// `title`, and its video is a canned file.
struct hostile_title {
    const char* id;
    std::string title;
};
const std::vector<hostile_title>& hostile_titles();

// The verification code the canned watch page of "abc123" carries.
inline constexpr const char* canned_code = "vjVQa1PpcFO";

}  // namespace fake
