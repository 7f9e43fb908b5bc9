/*
 * Collects a response head line by line and answers questions about it. head_reader::take gets
 * each raw line, stores the fields in a response_head and tells at the blank line whether the head
 * was interim or final. The response_head methods look fields up and parse them anew on each call.
 * Bad input does not stop the reading: it sets `malformed`, which valid() reports, or leaves a
 * single value empty.
 */
#include "http/http_head.h"

#include "text/text_utils.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <utility>

namespace klipsa {
namespace {

// Compares without regard to case. The lengths are checked first, as the views need not end in a
// zero byte.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Starts from an empty head, so that nothing of an interim answer or a followed redirect mixes
// with the next one.
void take_status_line(response_head& head, std::string_view line) {
    // "HTTP/1.1 404 Not Found": the reason phrase is everything after the code.
    head = response_head{};
    const size_t first_blank = line.find(' ');
    if (first_blank == std::string_view::npos)
        return;
    const size_t second_blank = line.find(' ', first_blank + 1);
    // Without a reason phrase second_blank is npos and the length becomes huge; substr then stops
    // at the end of the line, and strtol at the line ending.
    const std::string code(line.substr(first_blank + 1, second_blank - first_blank - 1));
    head.status = std::strtol(code.c_str(), nullptr, 10);
    if (second_blank != std::string_view::npos)
        head.reason = std::string(trimmed(line.substr(second_blank + 1)));
}

// "bytes first-last/total" up to the slash; `total` is the text after it.
std::optional<std::pair<uint64_t, uint64_t>> parse_first_last(std::string_view value, std::string_view& total) {
    value = trimmed(value);
    constexpr std::string_view unit = "bytes ";
    if (value.size() <= unit.size() || !same_name(value.substr(0, unit.size()), unit))
        return std::nullopt;
    value.remove_prefix(unit.size());
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    const auto first = parse_decimal(trimmed(value.substr(0, dash)));
    const auto last = parse_decimal(trimmed(value.substr(dash + 1, slash - dash - 1)));
    if (!first || !last || *first > *last)
        return std::nullopt;
    // Points into the caller's text, which must outlive it. `total` is left alone when the parse
    // fails.
    total = value.substr(slash + 1);
    return std::pair{*first, *last};
}

}  // namespace

// The first field of that name wins; later ones are not seen.
std::optional<std::string> response_head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

bool response_head::valid() const {
    if (malformed)
        return false;
    // The outer optional says whether a Content-Length was seen, the inner one whether it could be
    // parsed. Thus 5 and 5 agree, 5 and 6 do not, and neither do 5 and an unreadable value. A
    // single unreadable one passes, and content_length() then gives none.
    std::optional<std::optional<uint64_t>> length;
    for (const auto& [key, value] : headers) {
        if (!same_name(key, "Content-Length"))
            continue;
        const std::optional<uint64_t> this_one = parse_decimal(value);
        if (length && *length != this_one)
            return false;
        length = this_one;
    }
    return true;
}

std::optional<uint64_t> response_head::content_length() const {
    const auto value = header("Content-Length");
    return value ? parse_decimal(*value) : std::nullopt;
}

std::optional<content_range> response_head::range() const {
    const auto value = header("Content-Range");
    return value ? parse_content_range(*value) : std::nullopt;
}

bool response_head::range_of_unknown_total() const {
    const auto value = header("Content-Range");
    std::string_view total;
    return value && parse_first_last(*value, total) && trimmed(total) == "*";
}

std::optional<uint64_t> response_head::unsatisfied_range_total() const {
    const auto value = header("Content-Range");
    constexpr std::string_view prefix = "bytes */";
    if (!value || value->size() <= prefix.size() ||
        !same_name(std::string_view(*value).substr(0, prefix.size()), prefix))
        return std::nullopt;
    return parse_decimal(std::string_view(*value).substr(prefix.size()));
}

// A weak tag starts with W/ and so fails the test for a leading quote. The length test keeps a
// lone quote from counting as both ends.
std::optional<std::string> response_head::strong_etag() const {
    auto value = header("ETag");
    if (!value || value->size() < 2 || value->front() != '"' || value->back() != '"')
        return std::nullopt;
    return value;
}

bool response_head::accepts_byte_ranges() const {
    const auto value = header("Accept-Ranges");
    return value && same_name(*value, "bytes");
}

std::optional<std::chrono::seconds> response_head::retry_after(std::time_t now) const {
    const auto value = header("Retry-After");
    if (!value)
        return std::nullopt;
    // Either a number of seconds or a date. The number is capped at 2^30, so the conversion to a
    // signed count cannot overflow.
    if (const auto delay = parse_decimal(*value))
        return std::chrono::seconds(static_cast<long long>(std::min<uint64_t>(*delay, 1u << 30)));
    const std::time_t when = curl_getdate(value->c_str(), nullptr);
    if (when < 0)
        return std::nullopt;
    // A date already past means no wait, not a negative one.
    return std::chrono::seconds(when > now ? when - now : 0);
}

head_reader::line_kind head_reader::take(std::string_view line) {
    // A line starting with "HTTP/" counts as a status line only where a head begins; each blank
    // line sets the flag again for a head that may follow.
    const bool first = std::exchange(head_begins_, false);
    if (first && line.compare(0, 5, "HTTP/") == 0) {
        take_status_line(head_, line);
        // The count starts over with each status line, so the bound holds for one head and not for
        // a chain of redirects.
        head_bytes_ = line.size();
        return line_kind::status_line;
    }
    if (line.empty() || line.front() == '\r' || line.front() == '\n') {
        head_begins_ = true;
        // After a 1xx head another one follows for the same request.
        return head_.status >= 100 && head_.status < 200 ? line_kind::interim_end : line_kind::end;
    }
    // Older libcurl takes a head of any length; what is kept of it is bounded as newer ones bound it.
    head_bytes_ += line.size();
    // From here on lines are dropped but still reported as fields, so the reading goes on to the
    // blank line.
    if (head_bytes_ > longest_head) {
        head_.malformed = true;
        return line_kind::field;
    }
    const std::string_view content = trimmed(line);
    // Tests the raw line, since `content` has lost its leading blanks.
    if (line.front() == ' ' || line.front() == '\t') {
        take_fold(content);
        return line_kind::field;
    }
    // Split at the first colon only: "X: a:80" gives "X" and "a:80". A line without a colon is
    // dropped.
    const size_t colon = content.find(':');
    if (colon != std::string_view::npos)
        head_.headers.emplace_back(trimmed(content.substr(0, colon)), trimmed(content.substr(colon + 1)));
    return line_kind::field;
}

// Its words belong to the field before it, joined by a blank, as RFC 9112 (5.2) has a client read them; libcurl
// never reads the line as a field of its own.
void head_reader::take_fold(std::string_view content) {
    // A continuation line with no field before it has nothing to belong to.
    if (head_.headers.empty()) {
        head_.malformed = true;
        return;
    }
    std::string& value = head_.headers.back().second;
    if (content.empty())
        return;
    if (!value.empty())
        value += ' ';
    value.append(content);
}

std::optional<content_range> parse_content_range(std::string_view value) {
    std::string_view total_text;
    const auto first_last = parse_first_last(value, total_text);
    const auto total = parse_decimal(trimmed(total_text));
    // The last position is inclusive, so it must be below the total: "bytes 0-99/100" passes,
    // "bytes 0-100/100" does not.
    if (!first_last || !total || first_last->second >= *total)
        return std::nullopt;
    return content_range{first_last->first, first_last->second, *total};
}

// For transfers in which libcurl follows redirects: a 3xx head with a location is passed over,
// while one without, such as a plain 304, is the answer.
bool head_reader::takes_answer_head(std::string_view line) {
    if (take(line) != line_kind::end)
        return false;
    return !(head_.status >= 300 && head_.status < 400 && head_.location());
}

}  // namespace klipsa
