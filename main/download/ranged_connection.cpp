#include "download/ranged_connection.h"

#include "http/url.h"

#include <algorithm>
#include <optional>
#include <string>

namespace klipsa {
namespace {

// Unless the transfer loop chooses: one write per 128 KiB costs little.
constexpr size_t gathered_bytes = 128u << 10;

// The answer's own validator of the kind that If-Range sent.
std::optional<std::string> validator_of(const response_head& head, const std::string& sent) {
    const bool entity_tag = !sent.empty() && sent.front() == '"';
    return entity_tag ? head.header("ETag") : head.last_modified();
}

// An answer that names another validator is another file, whatever its range says.
bool names_another_file(const response_head& head, const std::string& sent) {
    const auto own = validator_of(head, sent);
    return !sent.empty() && own && *own != sent;
}

bool names_this_file(const response_head& head, const std::string& sent) {
    const auto own = validator_of(head, sent);
    return !sent.empty() && own && *own == sent;
}

}  // namespace

ranged_connection::ranged_connection(const std::string& url, uint64_t begin, uint64_t end,
                                     const file_identity* expected, const time_limits& limits, const std::string& agent,
                                     connection_owner& owner, bool open_range)
    : curl_(make_curl_handle()),
      owner_(owner),
      ranged_(expected != nullptr),
      probing_(expected == nullptr && (end != no_end || open_range)),
      expected_(expected ? *expected : file_identity{}),
      begin_(begin),
      next_(begin),
      end_(end),
      buffer_size_(gathered_bytes) {
    CURL* handle = curl_.get();
    const std::string target = escape_request_bytes(url);
    apply_common_options(handle, limits, "http,https");
    follow_redirects(handle, url);
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, this);
    if (probing_) {
        range_ = end == no_end ? std::string("0-") : "0-" + std::to_string(end - 1);
        curl_easy_setopt(handle, CURLOPT_RANGE, range_.c_str());
    } else if (ranged_) {
        range_ = std::to_string(begin) + "-" + std::to_string(end - 1);
        curl_easy_setopt(handle, CURLOPT_RANGE, range_.c_str());
        if (!expected_.if_range.empty())
            append_header(headers_, ("If-Range: " + expected_.if_range).c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_.get());
    }
}

// Decides at the end of the last head whether its body is the wanted part.
bool ranged_connection::judge_head() {
    const response_head& head = reader_.head();
    report_.status = head.status;
    // libcurl reads such a head its own way: what it says of the body cannot be trusted.
    if (!head.valid()) {
        report_.invalid_head = true;
        return false;
    }
    if (!(ranged_ ? judge_ranged(head) : judge_first(head)))
        return false;
    if (!owner_.take_answer(*this, head, report_))
        return false;
    taken_ = true;
    return true;
}

bool ranged_connection::judge_first(const response_head& head) {
    if (head.status == 416 && probing_ && head.unsatisfied_range_total() == uint64_t{0}) {
        // No range of an empty file can be satisfied: it is all there.
        end_ = answer_end_ = 0;
        return true;
    }
    if (head.status == 200) {
        if (!head.content_length()) {
            report_.missing_length = true;
            return false;
        }
        end_ = answer_end_ = *head.content_length();
        return true;
    }
    if (head.status != 206 || !probing_)
        return false;
    if (head.range_of_unknown_total()) {
        report_.ranges_unusable = true;
        return false;
    }
    const auto range = head.range();
    if (!range || range->first != 0) {
        report_.other_file = true;
        return false;
    }
    end_ = answer_end_ = range->last + 1;
    return true;
}

bool ranged_connection::judge_ranged(const response_head& head) {
    // The file is no longer as long as it was: what is there is not worth keeping.
    if (head.status == 416) {
        report_.other_file = true;
        return false;
    }
    if (head.status < 200 || head.status >= 300)
        return false;
    if (head.status == 200 && head.content_length() == expected_.total && names_this_file(head, expected_.if_range)) {
        // The range was ignored, yet it is the same file: its body is read from here on, unless the bytes to
        // skip are more than the piece itself; then the range is asked for once more.
        if (skip_costs_more(next_)) {
            report_.ask_again = true;
            return false;
        }
        skip_ = next_;
        answer_end_ = expected_.total;
        return true;
    }
    const auto range = head.range();
    if (head.status != 206 || !range || range->first != next_ || range->total != expected_.total ||
        names_another_file(head, expected_.if_range)) {
        report_.other_file = true;
        return false;
    }
    answer_end_ = range->last + 1;
    return true;
}

bool ranged_connection::skip_costs_more(uint64_t skip) const { return !read_whole_ && skip > end_ - next_; }

size_t ranged_connection::on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<ranged_connection*>(user);
    const size_t length = size * count;
    if (!self.reader_.takes_answer_head(std::string_view(data, length)))
        return length;
    return self.judge_head() ? length : 0;
}

size_t ranged_connection::on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<ranged_connection*>(user);
    const size_t length = size * count;
    if (!self.taken_)
        return length;
    if (length > 0 && !self.owner_.may_receive(length)) {
        self.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t used = 0;
    for (;;) {
        const size_t skipped = static_cast<size_t>(std::min<uint64_t>(length - used, self.skip_));
        self.skip_ -= skipped;
        used += skipped;
        const uint64_t left = self.end_ > self.next_ ? self.end_ - self.next_ : 0;
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(length - used, left));
        for (size_t taken = 0; taken < wanted;) {
            if (!self.buffer_)
                self.buffer_ = std::make_unique<char[]>(self.buffer_size_);
            const size_t piece = std::min(wanted - taken, self.buffer_size_ - self.buffered_);
            std::copy_n(data + used + taken, piece, self.buffer_.get() + self.buffered_);
            self.buffered_ += piece;
            self.next_ += piece;
            taken += piece;
            self.owner_.received(piece);
            if (self.buffered_ == self.buffer_size_ || self.next_ == self.end_) {
                if (const int error = self.flush()) {
                    self.report_.write_error = error;
                    return 0;
                }
            }
        }
        used += wanted;
        if (self.next_ < self.end_ || self.pass_to_ == 0)
            break;
        // What lies before the pass's start came over another connection: it goes by unwritten and uncounted.
        if (const int error = self.flush()) {
            self.report_.write_error = error;
            return 0;
        }
        self.skip_ = self.pass_to_ - self.next_;
        self.next_ = self.pass_to_;
        self.end_ = self.pass_end_;
        self.pass_to_ = 0;
        self.passed_ = true;
    }
    if (self.next_ < self.end_ || self.skip_ > 0)
        return length;
    self.report_.piece_complete = true;
    // Ends the answer early when it carries more than this connection still wants.
    return used == length && self.answer_end_ == self.end_ ? length : 0;
}

void ranged_connection::shorten(uint64_t end) {
    if (pass_to_ > 0 && end <= end_)
        pass_to_ = 0;
    else if (pass_to_ > 0)
        pass_end_ = std::min(pass_end_, std::max(end, pass_to_));
    end_ = std::min(end_, end);
}

bool ranged_connection::pass_over(uint64_t to, uint64_t end) {
    if (!taken_ || passed_ || next_ >= end_ || to < end_ || end <= to || end > answer_end_)
        return false;
    pass_to_ = to;
    pass_end_ = end;
    return true;
}

void ranged_connection::use_buffers(size_t bytes, size_t receive) {
    if (buffer_ || bytes == 0)
        return;
    buffer_size_ = bytes;
    curl_easy_setopt(curl_.get(), CURLOPT_BUFFERSIZE, static_cast<long>(std::min(bytes, receive)));
}

void ranged_connection::resume() {
    paused_ = false;
    curl_easy_pause(curl_.get(), CURLPAUSE_CONT);
}

int ranged_connection::flush() {
    if (buffered_ == 0)
        return 0;
    const int error = owner_.write_at(next_ - buffered_, buffer_.get(), buffered_);
    if (error == 0)
        buffered_ = 0;
    return error;
}

request_timing timing_of(CURL* handle) {
    curl_off_t sent = 0, first_byte = 0, total = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    return {std::chrono::microseconds(std::max<curl_off_t>(first_byte - sent, 0)),
            std::chrono::microseconds(std::max<curl_off_t>(total - first_byte, 0)),
            std::chrono::microseconds(std::max<curl_off_t>(total, 0)), connects > 0};
}

request_timing ranged_connection::timing() const { return timing_of(curl_.get()); }

attempt_report ranged_connection::finish(CURLcode code) {
    if (const int error = flush())
        report_.write_error = error;
    attempt_report report = report_;
    report.code = code;
    // libcurl itself refuses a head it cannot read, such as a fold with nothing before it, often before that line
    // reaches the reader: 7.88 calls it a bad argument, later versions a weird reply.
    const bool refused = code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_WEIRD_SERVER_REPLY;
    if (!taken_ && (reader_.head().malformed || refused))
        report.invalid_head = true;
    if (taken_ && !report.piece_complete && next_ >= end_)
        report.piece_complete = true;
    // The answer ended where it said, short of what was asked: the rest is asked for at once.
    report.ended_short = taken_ && code == CURLE_OK && !report.piece_complete && next_ == answer_end_;
    error_ = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
    return report;
}

}  // namespace klipsa
