#pragma once

#include "time_limits.h"
#include "url.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace klipsa {

struct http_answer {
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Value of the first header of that name, matched without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

enum class body_handling { read_whole, headers_only };

// One HTTP/1.1 exchange without redirects. GET sends only "Host" and
// "Accept-Encoding: identity"; a POST adds the given header lines. With
// headers_only the transfer ends at the blank line after the headers, so no
// byte of the body is taken. Throws std::runtime_error on network errors and
// time-outs.
http_answer http_get(const request_address& address, const time_limits& limits, body_handling body);
http_answer http_post(const request_address& address, const std::vector<std::string>& header_lines,
                      const std::string& payload, const time_limits& limits);

// Largest page body kept; a bigger answer is a failure, not a memory hog.
inline constexpr size_t max_page_size = 64u * 1024u * 1024u;

}  // namespace klipsa
