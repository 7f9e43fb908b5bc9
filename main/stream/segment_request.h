#pragma once

#include "failure/failure.h"
#include "http/curl_handle.h"
#include "http/http_head.h"
#include "http/time_limits.h"
#include "rules/retry_policy.h"
#include "stream/stream_plan.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace klipsa {

// What every request of one stream sends and is bounded by.
struct fetch_setup {
    std::string agent;
    std::string referer;  // the page the stream was found on; empty for none
    time_limits limits;
};

// Where a request's bytes are counted and may be held back (the rate limit).
class byte_gate {
public:
    // Whether `size` bytes that came in may be taken now; when not, the request pauses until resumed.
    virtual bool may_receive(size_t size) = 0;
    virtual void received(size_t size) = 0;
    // An answer's head has been taken: the length of what it brings may be known now.
    virtual void head_taken() = 0;

protected:
    ~byte_gate() = default;
};

// A segment larger than this is no segment of a video stream.
inline constexpr size_t longest_segment = 256u << 20;

// A body whose length the answer tells is taken into one allocation of that length, up to this; a longer one
// grows as it comes. Grown piece by piece, a body of just over a power of two held twice its size.
inline constexpr size_t reserved_body_most = 32u << 20;

// A body written into a file as it comes is kept until this many bytes are there, then written.
inline constexpr size_t written_piece = 128u << 10;

// One GET of a segment, a key or a list, whole or a byte range, its body kept in memory up to `most` bytes.
// An answer of 200 to a ranged request is taken too: the range is cut out of the whole body.
class segment_request {
public:
    segment_request(const std::string& url, std::optional<byte_span> range, size_t most, const fetch_setup& setup,
                    byte_gate* gate = nullptr);
    segment_request(const segment_request&) = delete;
    segment_request& operator=(const segment_request&) = delete;

    CURL* handle() const { return curl_.get(); }
    // The ending once libcurl has reported `code`: piece_complete when the whole body (or range) is here.
    attempt_report finish(CURLcode code);
    // The bytes kept in memory: the whole body, or those not yet written where it goes into a file.
    std::string& body() { return body_; }
    // Every byte of the body taken so far, those written into the file included.
    uint64_t taken() const { return written_ + body_.size(); }
    // From now on the body goes into `fd` from `offset` on as it comes, written_piece bytes at a time, what is kept
    // so far first. 0, or the errno of a write that failed.
    int write_into(int fd, uint64_t offset);
    bool writes_into() const { return fd_ >= 0; }
    // Writes what is kept into the file; 0 or an errno.
    int flush();
    // The address the answer came from, after redirects.
    std::string effective_url() const;
    const std::string& error_text() const { return error_; }
    const response_head& head() const { return reader_.head(); }
    // Once finished: where libcurl stopped at a redirect from https to plain http, which it never follows, the
    // failure that says so; else none.
    std::optional<failure_value> refused_redirect() const;
    // True when the body passed `most`.
    bool too_large() const { return too_large_; }
    bool paused() const { return paused_; }
    void resume();
    // The bytes the answer is to bring (a range's, or the told length of a whole body), once its head has come.
    std::optional<uint64_t> expected_length() const;
    // Ends the body after its first `end` bytes, where another request brings the rest; false where it has them.
    bool cut_at(uint64_t end);

private:
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    bool judge_head();

    curl_easy_ptr curl_;
    curl_slist_ptr headers_;
    byte_gate* gate_;
    std::optional<byte_span> range_;
    std::string range_text_;
    size_t most_;
    uint64_t skip_ = 0;    // bytes of a whole body before the range
    uint64_t wanted_ = 0;  // bytes of the range still to come; UINT64_MAX for a whole body
    std::string body_;
    int fd_ = -1;  // where the body is written, if anywhere
    uint64_t offset_ = 0;
    uint64_t written_ = 0;
    int write_error_ = 0;
    head_reader reader_;
    bool taken_ = false;
    bool cut_ = false;  // a whole body ends early
    bool refused_ = false;
    bool too_large_ = false;
    bool paused_ = false;
    std::string answered_by_;  // the address of the last head's request
    std::string error_;
    char error_buffer_[CURL_ERROR_SIZE] = {0};
};

}  // namespace klipsa
