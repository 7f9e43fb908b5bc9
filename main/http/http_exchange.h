#pragma once

#include "http/http_head.h"
#include "http/time_limits.h"
#include "http/url.h"

#include <curl/curl.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace klipsa {

struct http_answer : response_head {
    std::string body;
};

enum class body_handling { read_whole, headers_only };

// One HTTP/1.1 exchange without redirects. GET sends only "Host" and
// "Accept-Encoding: identity"; a POST adds the given header lines. With
// headers_only the transfer ends at the blank line after the headers, so no
// byte of the body is taken. Throws failed_step (kind exchange, with the
// libcurl code and the host) on network errors and time-outs, and
// exchange_stopped within a tenth of a second of `stop` turning true (also
// when it is true already).
http_answer http_get(const request_address& address, const time_limits& limits, body_handling body,
                     const std::atomic<bool>* stop = nullptr);
http_answer http_post(const request_address& address, const std::vector<std::string>& header_lines,
                      const std::string& payload, const time_limits& limits, const std::atomic<bool>* stop = nullptr);

// curl_easy_perform, in steps short enough to notice `stop` between them;
// throws exchange_stopped once it is true.
CURLcode run_transfer(CURL* handle, const std::atomic<bool>* stop);

// An exchange abandoned on request; no failure of the server's.
class exchange_stopped : public std::runtime_error {
public:
    exchange_stopped() : std::runtime_error("exchange stopped") {}
};

// Largest page body kept; a bigger answer is a failure, not a memory hog.
inline constexpr size_t max_page_size = 64u * 1024u * 1024u;

}  // namespace klipsa
