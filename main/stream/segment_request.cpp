/*
 * Runs one HTTP GET through libcurl and keeps just the wanted bytes, in memory or in a file.
 * on_header() has judge_head() settle how many body bytes to skip and how many to take; on_body()
 * then drops, takes or pauses by those counts, and finish() turns them into a report. The
 * callbacks end a transfer by returning less than they were given, so a libcurl error can also be
 * a normal ending, which the counts tell apart. libcurl holds pointers into the object, so it must
 * stay alive and in place while its handle is used.
 */
#include "stream/segment_request.h"

#include "files/durable_file.h"
#include "http/url.h"
#include "text/text_utils.h"

#include <algorithm>

namespace klipsa {

segment_request::segment_request(const std::string& url, std::optional<byte_span> range, size_t most,
                                 const fetch_setup& setup, byte_gate* gate)
    : curl_(make_curl_handle()),
      gate_(gate),
      range_(range),
      most_(most) {
    CURL* handle = curl_.get();
    const std::string target = escape_request_bytes(url);
    apply_common_options(handle, setup.limits, "http,https");
    // libcurl copies these string options, so local and temporary texts are enough; a header list
    // is not copied, which is why it lives in a member.
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, setup.agent.c_str());
    if (!setup.referer.empty())
        curl_easy_setopt(handle, CURLOPT_REFERER, escape_request_bytes(setup.referer).c_str());
    follow_redirects(handle, url);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, this);
    // Lengths and ranges are counted in the file's own bytes, which a compressed body would not
    // match.
    append_header(headers_, "Accept-Encoding: identity");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_.get());
    wanted_ = UINT64_MAX;
    if (range_) {
        // The last position is inclusive: offset 1000 and length 500 give "1000-1499".
        range_text_ = std::to_string(range_->offset) + "-" + std::to_string(range_->offset + range_->length - 1);
        curl_easy_setopt(handle, CURLOPT_RANGE, range_text_.c_str());
    }
}

// False ends the transfer from on_header(). For a range of 500 bytes at 1000, an answer of 200
// sets skip_ to 1000 and wanted_ to 500; a 206 leaves skip_ at 0.
bool segment_request::judge_head() {
    const response_head& head = reader_.head();
    if (head.status != 200 && head.status != 206)
        return false;
    body_.clear();
    if (range_) {
        if (head.status == 200) {
            skip_ = range_->offset;
        } else {
            // Only the start must match: a 206 that ends too soon leaves wanted_ above 0, and
            // finish() then reports the piece as incomplete.
            const auto got = head.range();
            if (!got || got->first != range_->offset)
                return false;
        }
        wanted_ = range_->length;
    } else if (head.status == 206) {
        return false;  // a part of the file, never asked for
    }
    // A range is exempt, since an answer of 200 tells the length of the whole file, of which only
    // the range is kept.
    const auto length = head.content_length();
    if (length && !range_ && *length > most_) {
        too_large_ = true;
        return false;
    }
    if (range_)
        body_.reserve(static_cast<size_t>(std::min<uint64_t>({range_->length, most_, reserved_body_most})));
    else if (length)
        body_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, reserved_body_most)));
    taken_ = true;
    return true;
}

size_t segment_request::on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<segment_request*>(user);
    const size_t length = size * count;
    // Each head's address, while it is the one being answered: a refused redirect makes the next one the last.
    if (length >= 5 && std::string_view(data, 5) == "HTTP/")
        self.answered_by_ = self.effective_url();
    if (!self.reader_.takes_answer_head(std::string_view(data, length)))
        return length;
    if (self.reader_.head().status >= 400)
        return length;  // its body is not kept; the status tells the ending
    if (self.judge_head()) {
        if (self.gate_)
            self.gate_->head_taken();
        return length;
    }
    self.refused_ = true;
    return 0;
}

// For the 500 bytes at 1000 cut out of a whole body that comes 1200 bytes at a time, the first
// call skips 1000 and takes 200, the second takes 300 and returns 0 for the rest.
size_t segment_request::on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<segment_request*>(user);
    const size_t length = size * count;
    if (!self.taken_)
        return length;
    // Asked before any count changes, because libcurl delivers the same bytes again after a pause.
    if (length > 0 && self.gate_ && !self.gate_->may_receive(length)) {
        self.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (self.gate_)
        self.gate_->received(length);
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(length, self.skip_));
    self.skip_ -= skipped;
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(length - skipped, self.wanted_));
    if (self.taken() + taken > self.most_) {
        self.too_large_ = true;
        return 0;
    }
    self.body_.append(data + skipped, taken);
    if (self.wanted_ != UINT64_MAX)
        self.wanted_ -= taken;
    if (self.fd_ >= 0 && self.body_.size() >= written_piece) {
        self.write_error_ = self.flush();
        if (self.write_error_)
            return 0;
    }
    // A whole body sent for a range ends once the range is in.
    return self.wanted_ == 0 && skipped + taken < length ? 0 : length;
}

// The flag is cleared first: libcurl may call on_body() from within curl_easy_pause(), and that
// call may set it again.
void segment_request::resume() {
    paused_ = false;
    curl_easy_pause(curl_.get(), CURLPAUSE_CONT);
}

std::optional<uint64_t> segment_request::expected_length() const {
    if (!taken_)
        return std::nullopt;
    if (range_)
        return range_->length;
    return reader_.head().content_length();
}

// `end` counts from the start of this request's body, not of the file. With 1000 bytes taken and
// 3000 wanted, an end of 2500 leaves 1500 wanted. A whole body has no upper check here.
bool segment_request::cut_at(uint64_t end) {
    if (!taken_ || end <= taken() || (wanted_ != UINT64_MAX && end >= taken() + wanted_))
        return false;
    wanted_ = end - taken();
    cut_ = true;
    return true;
}

int segment_request::write_into(int fd, uint64_t offset) {
    fd_ = fd;
    offset_ = offset;
    return flush();
}

// A failed write leaves body_ and written_ as they were; a good one moves the bytes from one count
// to the other, so taken() stays the same.
int segment_request::flush() {
    if (fd_ < 0)
        return 0;
    if (const int error = write_all(fd_, offset_ + written_, body_.data(), body_.size()))
        return error;
    written_ += body_.size();
    body_.clear();
    // The room taken for the whole body at its head is given back: from here on a piece at a time is kept.
    if (body_.capacity() > 2 * written_piece) {
        // clear() keeps the capacity, so a new string is swapped in, with room for one piece and
        // the delivery that completes it.
        std::string room;
        room.reserve(written_piece + CURL_MAX_WRITE_SIZE);
        body_.swap(room);
    }
    return 0;
}

std::string segment_request::effective_url() const {
    char* url = nullptr;
    curl_easy_getinfo(curl_.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url ? std::string(url) : std::string();
}

std::optional<failure_value> segment_request::refused_redirect() const {
    const long status = reader_.head().status;
    const std::optional<std::string> location = reader_.head().location();
    const std::string& from = answered_by_;
    if (status < 300 || status > 399 || !location || !starts_with_nocase(from, "https://"))
        return std::nullopt;
    const std::string next = resolve_reference(from, *location);
    if (starts_with_nocase(next, "https://"))
        return std::nullopt;
    failure_value why{failure_kind::redirect_refused, 0, 0, next};
    try {
        why.host = split_url(from).host;
    } catch (const std::exception&) {
    }
    return why;
}

attempt_report segment_request::finish(CURLcode code) {
    attempt_report report;
    report.code = code;
    report.status = reader_.head().status;
    report.write_error = write_error_;
    // For a range or a cut the count decides, not `code`: on_body() may have stopped libcurl with
    // every wanted byte already here.
    if (write_error_)
        report.piece_complete = false;
    else if (taken_ && (range_ || cut_))
        report.piece_complete = wanted_ == 0;
    else if (taken_)
        report.piece_complete = code == CURLE_OK;
    if (refused_ && !too_large_ && report.status >= 200 && report.status < 300)
        report.other_file = true;
    error_ = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
    return report;
}

}  // namespace klipsa
