#pragma once

#include "http/curl_handle.h"
#include "http/http_head.h"
#include "rules/retry_policy.h"
#include "http/time_limits.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace klipsa {

// Which file a download fetches: what a ranged request must be answered with.
struct file_identity {
    uint64_t total = 0;
    std::string if_range;      // the validator, sent as If-Range
    bool byte_ranges = false;  // the server said Accept-Ranges: bytes
};

class ranged_connection;

// How long a finished request took: from sending it to its first byte, for its body, and in all, connecting
// included; and whether it opened a connection of its own.
struct request_timing {
    std::chrono::microseconds to_first_byte{0};
    std::chrono::microseconds body{0};
    std::chrono::microseconds whole{0};
    bool new_connection = false;
};

// What libcurl measured of the finished request on `handle`.
request_timing timing_of(CURL* handle);

// Where a connection's bytes go and who decides on a fresh file.
class connection_owner {
public:
    // An answer whose body is the part asked for, before its first byte: a
    // fresh download sets up its file here. False (with the reason in
    // `report`) refuses it.
    virtual bool take_answer(const ranged_connection& connection, const response_head& head,
                             attempt_report& report) = 0;
    // Whether `size` bytes of body that came in may be taken now, which counts them
    // as taken; when not, the connection pauses until resumed.
    virtual bool may_receive(size_t size) = 0;
    // Counts bytes as they arrive, before they are gathered for writing.
    virtual void received(size_t size) = 0;
    // Writes at `offset`; returns 0 or an errno.
    virtual int write_at(uint64_t offset, const char* data, size_t size) = 0;

protected:
    ~connection_owner() = default;
};

// One request for the bytes [next, end) of a file, on an easy handle that the
// transfer loop adds to its multi handle. Without an identity it is the first
// request of a fresh download, and the answer tells the file: with an `end`
// it asks for the first bytes only, with `open_range` for all bytes as a range
// (a 206 then also says that ranges work), else for the whole file.
class ranged_connection {
public:
    static constexpr uint64_t no_end = UINT64_MAX;

    ranged_connection(const std::string& url, uint64_t begin, uint64_t end, const file_identity* expected,
                      const time_limits& limits, const std::string& agent, connection_owner& owner,
                      bool open_range = false);
    ranged_connection(const ranged_connection&) = delete;
    ranged_connection& operator=(const ranged_connection&) = delete;

    CURL* handle() const { return curl_.get(); }
    // The ending, once libcurl has reported `code` for this handle.
    attempt_report finish(CURLcode code);
    const std::string& error_text() const { return error_; }
    request_timing timing() const;
    const response_head& head() const { return reader_.head(); }
    bool head_taken() const { return taken_; }
    bool ranged() const { return ranged_; }
    // The first request of a fresh download, asking for a range from the first byte.
    bool probing() const { return probing_; }

    uint64_t begin() const { return begin_; }
    // The next byte to come; the bytes before written() are in the file.
    uint64_t next() const { return next_; }
    uint64_t written() const { return next_ - buffered_; }
    // Writes out what is held back; 0 or an errno.
    int flush();
    // libcurl hands over the body a few KiB at a time; they are gathered into writes of `bytes`, and libcurl
    // receives as much at a time, or `receive` where that is less. Before the request is under way.
    void use_buffers(size_t bytes, size_t receive);
    uint64_t end() const { return end_; }
    // Where the taken answer's body ends; 0 before.
    uint64_t answer_end() const { return answer_end_; }
    // Another connection takes over [end, old end); a later end changes nothing. An earlier end than a pass
    // over the bytes of another connection stops the pass.
    void shorten(uint64_t end);
    // Once at its end, the request goes on in the same answer from `to` up to `end`, passing over the bytes
    // before `to`, which another connection brought. False, and nothing changes, where the answer ends sooner.
    bool pass_over(uint64_t to, uint64_t end);
    // It has passed over them: next() is at or past `to`.
    bool passed() const { return passed_; }
    // A pass is still to come.
    bool passing() const { return pass_to_ > 0; }
    // Paused because the owner refused bytes; resume() goes on, and may take
    // the held bytes before it returns.
    bool paused() const { return paused_; }
    void resume();
    // A whole file in answer to this range is read through, however much comes before the range: the range was
    // asked for again after such an answer.
    void read_through_whole() { read_whole_ = true; }

private:
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    bool judge_head();
    bool judge_first(const response_head& head);
    bool judge_ranged(const response_head& head);
    bool skip_costs_more(uint64_t skip) const;

    curl_easy_ptr curl_;
    curl_slist_ptr headers_;
    connection_owner& owner_;
    const bool ranged_;
    const bool probing_;
    file_identity expected_;
    std::string range_;
    uint64_t begin_;
    uint64_t next_;
    uint64_t end_;
    uint64_t answer_end_ = 0;  // where the taken answer's body ends
    uint64_t skip_ = 0;        // body bytes before `next` in an answer with the whole file
    uint64_t pass_to_ = 0;     // where it goes on once at its end; 0 for no pass
    uint64_t pass_end_ = 0;
    bool passed_ = false;
    // Small pieces of the body are gathered into one write.
    std::unique_ptr<char[]> buffer_;
    size_t buffer_size_;
    size_t buffered_ = 0;
    head_reader reader_;
    bool taken_ = false;
    bool paused_ = false;
    bool read_whole_ = false;
    attempt_report report_;
    std::string error_;
    char error_buffer_[CURL_ERROR_SIZE] = {0};
};

}  // namespace klipsa
