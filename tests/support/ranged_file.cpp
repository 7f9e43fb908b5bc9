#include "ranged_file.h"

#include "canned_services.h"
#include "text/text_utils.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace fake {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct ranged_options {
    uint64_t size = 0;
    std::optional<uint64_t> cut;
    uint64_t cut_first = 0;  // 0: every answer is cut or stalls
    uint64_t rate = 0;       // 0: as fast as the connection goes
    uint64_t shared_rate = 0;  // all answers for the path together, as through one narrow link; 0: no such link
    bool noranges = false;
    uint64_t change_after = 0;
    uint64_t busy = 0;
    int status = 503;
    std::string retry_after;
    std::optional<uint64_t> stall_after;
    bool nolength = false;
    std::string etag = "strong";  // or "weak", or "none"
    bool nodate = false;           // no Last-Modified either
    bool ignore_if_range = false;  // a range is sent whatever If-Range says
    bool ignore_range = false;     // says Accept-Ranges: bytes, yet always sends the whole file
    uint64_t whole_at = 0;         // this request gets the whole file, whatever it asks
    uint64_t whole_from = 0;       // this request and every later one get the whole file
    bool unknown_total = false;    // Content-Range: bytes A-B/*
    uint64_t most = 0;             // a 206 carries at most this many bytes
    // From the outage_from-th request on, every request for outage_ms gets `status`.
    uint64_t outage_from = 0;
    uint64_t outage_ms = 0;
    bool keepalive = false;      // a complete answer leaves the connection open
    uint64_t max_keepalive = 0;  // the connection closes after this many requests; 0: no cap
    uint64_t latency = 0;        // milliseconds before each answer, as over a long round trip
    // The first fast_first body bytes of each connection go at fast_rate (0: as fast as it goes) before `rate`.
    uint64_t fast_first = 0;
    uint64_t fast_rate = 0;
    // The crawl_at-th request of the path goes at crawl_rate after its first crawl_after body bytes, as a new
    // connection that gets only a small share of a path another one fills.
    uint64_t crawl_at = 0;
    uint64_t crawl_rate = 0;
    uint64_t crawl_after = 0;
};

// Every present option but retry_after (sent as it is) must be a plain decimal
// number; `bad` names the first that is not.
bool read_options(const request& req, ranged_options& options, std::string& bad) {
    auto number = [&](const char* name, std::optional<uint64_t>& out) {
        const std::string text = req.param(name);
        if (text.empty())
            return true;
        out = klipsa::parse_decimal(text);
        if (!out)
            bad = name;
        return out.has_value();
    };
    auto plain = [&](const char* name, uint64_t& out) {
        std::optional<uint64_t> value;
        if (!number(name, value))
            return false;
        out = value.value_or(out);
        return true;
    };
    std::optional<uint64_t> size;
    uint64_t noranges = 0, nolength = 0, status = 503, ignore_if_range = 0, ignore_range = 0, unknown_total = 0,
             keepalive = 0, nodate = 0;
    if (!number("size", size) || !number("cut", options.cut) || !plain("cut_first", options.cut_first) ||
        !plain("rate", options.rate) || !plain("shared_rate", options.shared_rate) || !plain("noranges", noranges) || !plain("change_after", options.change_after) ||
        !plain("busy", options.busy) || !plain("status", status) ||
        !number("stall_after", options.stall_after) || !plain("nolength", nolength) ||
        !plain("ignore_if_range", ignore_if_range) || !plain("ignore_range", ignore_range) ||
        !plain("whole_at", options.whole_at) || !plain("whole_from", options.whole_from) || !plain("unknown_total", unknown_total) ||
        !plain("most", options.most) || !plain("outage_from", options.outage_from) ||
        !plain("outage_ms", options.outage_ms) || !plain("keepalive", keepalive) ||
        !plain("max_keepalive", options.max_keepalive) || !plain("latency", options.latency) ||
        !plain("fast_first", options.fast_first) || !plain("fast_rate", options.fast_rate) ||
        !plain("crawl_at", options.crawl_at) || !plain("crawl_rate", options.crawl_rate) ||
        !plain("crawl_after", options.crawl_after) ||
        !plain("nodate", nodate))
        return false;
    const std::string etag = req.param("etag");
    if (!etag.empty() && etag != "weak" && etag != "none") {
        bad = "etag";
        return false;
    }
    options.etag = etag.empty() ? options.etag : etag;
    options.ignore_if_range = ignore_if_range != 0;
    options.ignore_range = ignore_range != 0;
    options.unknown_total = unknown_total != 0;
    options.keepalive = keepalive != 0;
    options.nodate = nodate != 0;
    if (!size) {
        bad = "size";
        return false;
    }
    if (status < 100 || status > 599) {
        bad = "status";
        return false;
    }
    options.size = *size;
    options.status = static_cast<int>(status);
    options.retry_after = req.param("retry_after");
    options.noranges = noranges != 0;
    options.nolength = nolength != 0;
    return true;
}

const char* reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Busy";
    }
}

// What a "Range" header asks for: "bytes=A-", "bytes=A-B" or "bytes=-S".
// Anything else, several ranges included, is ignored, as the standard allows.
struct wanted_range {
    std::optional<uint64_t> first;
    std::optional<uint64_t> last;  // with no `first`: the length of a final piece
};

std::optional<wanted_range> parse_range(std::string_view value) {
    value = klipsa::trimmed(value);
    constexpr std::string_view unit = "bytes=";
    if (value.size() < unit.size() || strncasecmp(value.data(), unit.data(), unit.size()) != 0)
        return std::nullopt;
    value.remove_prefix(unit.size());
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view first = klipsa::trimmed(value.substr(0, dash));
    const std::string_view last = klipsa::trimmed(value.substr(dash + 1));
    wanted_range out;
    if (!first.empty() && !(out.first = klipsa::parse_decimal(first)))
        return std::nullopt;
    if (!last.empty() && !(out.last = klipsa::parse_decimal(last)))
        return std::nullopt;
    if (!out.first && !out.last)
        return std::nullopt;
    if (out.first && out.last && *out.last < *out.first)
        return std::nullopt;
    return out;
}

// Bytes [from, from + count) of a file of `size`; none when the range lies beyond it.
struct byte_span {
    uint64_t from = 0;
    uint64_t count = 0;
};

std::optional<byte_span> resolve(const wanted_range& range, uint64_t size) {
    if (range.first) {
        if (*range.first >= size)
            return std::nullopt;
        const uint64_t last = std::min(range.last.value_or(size - 1), size - 1);
        return byte_span{*range.first, last - *range.first + 1};
    }
    if (*range.last == 0 || size == 0)
        return std::nullopt;
    const uint64_t count = std::min(*range.last, size);
    return byte_span{size - count, count};
}

// When the next piece of `count` bytes may go through the path's narrow link, which passes `rate` bytes per
// second for all answers together, in the order they ask.
clock_type::time_point shared_link_slot(const std::string& path, uint64_t rate, size_t count) {
    static std::mutex mutex;
    static std::map<std::string, clock_type::time_point> free_from;
    const std::lock_guard<std::mutex> lock(mutex);
    clock_type::time_point& next = free_from[path];
    const auto slot = std::max(next, clock_type::now());
    next = slot + std::chrono::duration_cast<clock_type::duration>(
                      std::chrono::duration<double>(static_cast<double>(count) / static_cast<double>(rate)));
    return slot;
}

void wait_until(const reply_channel& channel, clock_type::time_point due) {
    while (!channel.stopping() && clock_type::now() < due)
        std::this_thread::sleep_for(std::min<clock_type::duration>(due - clock_type::now(), 20ms));
}

// Small pieces at a capped rate, so several connections each get the whole rate; with a shared rate they
// share it instead, each still held to its own rate where it has one.
bool send_body(reply_channel& channel, byte_span span, int version, uint64_t rate, uint64_t shared_rate,
               const std::string& path) {
    const uint64_t own_rate = rate;
    if (shared_rate)
        rate = std::min(rate ? rate : shared_rate, shared_rate);
    const size_t piece = rate ? static_cast<size_t>(std::clamp<uint64_t>(rate / 64, 1, 16 * 1024)) : 64 * 1024;
    const auto start = clock_type::now();
    for (uint64_t sent = 0; sent < span.count;) {
        if (channel.stopping())
            return false;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(piece, span.count - sent));
        if (shared_rate)
            wait_until(channel, shared_link_slot(path, shared_rate, count));
        if (!channel.send(video_bytes(span.from + sent, count, version)))
            return false;
        sent += count;
        if (own_rate == 0)
            continue;
        const auto due = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(
                                     static_cast<double>(sent) / static_cast<double>(own_rate)));
        wait_until(channel, due);
    }
    return true;
}

// How many of `count` body bytes still fall into the connection's fast start, which they then use up.
uint64_t take_fast_start(const request& req, uint64_t fast_first, uint64_t count) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, uint64_t>, uint64_t> sent_by_connection;
    const std::lock_guard<std::mutex> lock(mutex);
    uint64_t& sent = sent_by_connection[{req.path(), req.connection}];
    const uint64_t fast = std::min(count, fast_first > sent ? fast_first - sent : 0);
    sent += fast;
    return fast;
}

// Whether the request falls into the outage its query asks for; the outage
// begins when the outage_from-th request of the path arrives.
bool in_outage(const request& req, const ranged_options& options) {
    if (options.outage_from == 0 || req.ordinal < options.outage_from)
        return false;
    static std::mutex mutex;
    static std::map<std::string, clock_type::time_point> began;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto now = clock_type::now();
    auto found = began.find(req.path());
    if (found == began.end() || req.ordinal == options.outage_from)
        found = began.insert_or_assign(req.path(), now).first;
    return now - found->second < std::chrono::milliseconds(options.outage_ms);
}

// The validators of the file's version, as the query asks them sent.
header_list file_headers(const std::string& name, const ranged_options& options, int version,
                         std::string& etag, std::string& modified) {
    etag = "\"" + name + "-v" + std::to_string(version) + "-" + std::to_string(options.size) + "\"";
    modified = version == 1 ? "Sat, 01 Mar 2008 10:00:00 GMT" : "Sun, 01 Jun 2008 10:00:00 GMT";
    header_list headers{{"Content-Type", "video/x-flv"}};
    if (!options.noranges)
        headers.emplace_back("Accept-Ranges", "bytes");
    if (options.etag == "strong")
        headers.emplace_back("ETag", etag);
    else if (options.etag == "weak")
        headers.emplace_back("ETag", "W/" + etag);
    if (!options.nodate)
        headers.emplace_back("Last-Modified", modified);
    return headers;
}

// The range the request gets, if any: none when ranges are off, when If-Range
// names another version, or when this answer is to be the whole file.
std::optional<wanted_range> range_to_send(const request& req, const ranged_options& options, const std::string& etag,
                                          const std::string& modified) {
    if (options.noranges || options.ignore_range || (options.whole_at && req.ordinal == options.whole_at) ||
        (options.whole_from && req.ordinal >= options.whole_from))
        return std::nullopt;
    std::optional<wanted_range> range = parse_range(req.header("Range"));
    const std::string if_range = req.header("If-Range");
    const std::string_view validator = klipsa::trimmed(if_range);
    if (range && !options.ignore_if_range && !validator.empty() && validator != etag && validator != modified)
        range.reset();
    return range;
}

// What a complete answer does with its connection: it stays open when asked
// for, while a length ends the body and the cap of requests is not reached.
after_answer after_complete(const request& req, const ranged_options& options) {
    const bool capped = options.max_keepalive && req.connection_requests >= options.max_keepalive;
    return options.keepalive && !options.nolength && !capped ? after_answer::keep_open : after_answer::close;
}

// The body of a 200 or 206 answer, cut or stalling as the query asks; only a
// complete one may leave the connection open.
void send_ranged_body(const request& req, const ranged_options& options, reply_channel& channel, byte_span span,
                      int version, after_answer after) {
    const bool faulty = options.cut_first == 0 || req.ordinal <= options.cut_first;
    byte_span sent = span;
    if (faulty && options.cut)
        sent.count = std::min(sent.count, *options.cut);
    if (faulty && options.stall_after)
        sent.count = std::min(sent.count, *options.stall_after);
    const uint64_t fast = options.fast_first ? take_fast_start(req, options.fast_first, sent.count) : 0;
    if (fast > 0 && !send_body(channel, {sent.from, fast}, version, options.fast_rate, options.shared_rate, req.path()))
        return;
    const bool crawls = options.crawl_at && req.ordinal == options.crawl_at;
    const uint64_t brisk = crawls ? std::min(options.crawl_after, sent.count - fast) : sent.count - fast;
    if (!send_body(channel, {sent.from + fast, brisk}, version, options.rate, options.shared_rate, req.path()))
        return;
    if (brisk < sent.count - fast &&
        !send_body(channel, {sent.from + fast + brisk, sent.count - fast - brisk}, version, options.crawl_rate,
                   options.shared_rate, req.path()))
        return;
    if (sent.count < span.count && faulty && options.stall_after)
        channel.stall(30s);
    else if (sent.count == span.count && after == after_answer::keep_open)
        channel.keep_open();
}

}  // namespace

void answer_ranged(const request& req, reply_channel& channel) {
    ranged_options options;
    std::string bad;
    if (!read_options(req, options, bad)) {
        channel.answer(400, "Bad Request", {{"Content-Type", "text/plain"}}, "bad or missing " + bad + "\n");
        return;
    }
    wait_until(channel, clock_type::now() + std::chrono::milliseconds(options.latency));
    if (req.ordinal <= options.busy || in_outage(req, options)) {
        header_list headers{{"Content-Type", "text/plain"}};
        if (!options.retry_after.empty())
            headers.emplace_back("Retry-After", options.retry_after);
        channel.answer(options.status, reason_for(options.status), headers, "busy, try again later\n",
                       after_complete(req, options));
        return;
    }

    const std::string name = req.path().substr(std::string_view("/ranged/").size());
    const int version = options.change_after && req.ordinal > options.change_after ? 2 : 1;
    std::string etag, modified;
    header_list headers = file_headers(name, options, version, etag, modified);
    const std::optional<wanted_range> range = range_to_send(req, options, etag, modified);
    byte_span span{0, options.size};
    int status = 200;
    if (range) {
        const std::optional<byte_span> resolved = resolve(*range, options.size);
        if (!resolved) {
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(options.size));
            channel.answer(416, reason_for(416), headers, "", after_complete(req, options));
            return;
        }
        span = *resolved;
        if (options.most)
            span.count = std::min(span.count, options.most);
        status = 206;
        const std::string total = options.unknown_total ? "*" : std::to_string(options.size);
        headers.emplace_back("Content-Range", "bytes " + std::to_string(span.from) + "-" +
                                                  std::to_string(span.from + span.count - 1) + "/" + total);
    }
    if (!options.nolength)
        headers.emplace_back("Content-Length", std::to_string(span.count));

    const after_answer after = after_complete(req, options);
    if (!channel.send_head(status, reason_for(status), headers, after))
        return;
    if (req.method == "HEAD")
        span.count = 0;
    send_ranged_body(req, options, channel, span, version, after);
}

}  // namespace fake
