#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klipsa {

// "Content-Range: bytes first-last/total".
struct content_range {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;
};

// The status line and the header fields of one answer.
struct response_head {
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    // A folded line with no field before it to continue, or a head longer than longest_head.
    bool malformed = false;

    // Whether the head can be trusted as libcurl reads it: not malformed, and no two
    // "Content-Length" fields that disagree (RFC 9112, 6.3).
    bool valid() const;

    // The first field of that name, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<uint64_t> content_length() const;
    std::optional<std::string> location() const { return header("Location"); }
    std::optional<content_range> range() const;
    // "Content-Range: bytes first-last/*": a part of a file whose length is not told.
    bool range_of_unknown_total() const;
    // The length N of "Content-Range: bytes */N", sent with a 416.
    std::optional<uint64_t> unsatisfied_range_total() const;
    // A strong entity tag only: a weak one cannot be used in If-Range.
    std::optional<std::string> strong_etag() const;
    std::optional<std::string> last_modified() const { return header("Last-Modified"); }
    bool accepts_byte_ranges() const;
    // Seconds to wait, from a delay or a date (measured against `now`).
    std::optional<std::chrono::seconds> retry_after(std::time_t now) const;
};

// Builds a response_head from the header lines libcurl hands over one by one,
// through a redirect chain and interim 1xx answers, framed as libcurl frames
// them: a status line only as a head's first line, a line that starts with a
// blank continuing the field before it (an obs-fold), and a line that starts
// with CR or LF ending the head.
class head_reader {
public:
    static constexpr size_t longest_head = 300 * 1024;

    enum class line_kind { status_line, field, interim_end, end };
    line_kind take(std::string_view line);
    const response_head& head() const { return head_; }
    // Takes one line of libcurl's; true once it ends the head of the answer itself, past the heads of the
    // redirects that libcurl follows, whose heads and bodies are not the answer.
    bool takes_answer_head(std::string_view line);

private:
    void take_fold(std::string_view content);

    response_head head_;
    bool head_begins_ = true;
    size_t head_bytes_ = 0;
};

std::optional<content_range> parse_content_range(std::string_view value);

}  // namespace klipsa
