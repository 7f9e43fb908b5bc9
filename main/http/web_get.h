#pragma once

#include "http/http_head.h"
#include "http/time_limits.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace klipsa {

// How far a GET of the web reads.
struct web_request {
    std::string referer;  // sent as Referer when not empty
    // Body bytes kept at most; the transfer ends there.
    size_t most_bytes = 512;
    // End after the first bytes when the answer is media by its type or by them.
    bool stop_at_media = true;
};

// How many body bytes decide what an answer is, as a browser sniffs it.
inline constexpr size_t first_bytes = 512;

struct web_answer {
    std::string address;  // the final one, after redirects
    response_head head;   // of the final answer
    std::string content_type;
    std::string body;       // what was read of it
    bool media = false;     // media by its type or, for an untyped answer, by its first bytes
    bool complete = false;  // the body was read to its end
};

// A GET in the address's own scheme (http when it has none), https verified
// against the system's CA store for its certificate and its host name,
// redirects followed (at most 10; http to https, never https to http).
// Throws failed_step: tls_failure (host; detail: libcurl's words),
// redirect_refused, too_many_redirects, or exchange (libcurl code, host) for
// any other fault; exchange_stopped within a tenth of a second of `stop`.
web_answer web_get(const std::string& address, const web_request& request, const time_limits& limits,
                   const std::atomic<bool>* stop = nullptr);

// "example.org/a" as "http://example.org/a"; an address with a scheme as it is.
std::string with_scheme(const std::string& address);

}  // namespace klipsa
