#pragma once

#include <chrono>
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
// through a redirect chain and interim 1xx answers.
class head_reader {
public:
    enum class line_kind { status_line, field, interim_end, end };
    line_kind take(std::string_view line);
    const response_head& head() const { return head_; }

private:
    response_head head_;
};

std::optional<content_range> parse_content_range(std::string_view value);

}  // namespace klipsa
