#pragma once

#include <string>
#include <string_view>

namespace klipsa {

// Where a page request goes and what it asks for.
struct request_address {
    std::string host;
    long port = 80;
    // Path, then "?" (always), then the query; ";params" and "#fragment" dropped,
    // blanks and control bytes escaped.
    std::string target;
};

// Splits an address of the form [scheme://]host[:port][/path][?query][#fragment].
// The scheme is not consulted: every address is fetched over plain HTTP.
// Throws std::runtime_error when there is no host or the port is not a number
// from 1 to 65535.
request_address split_url(const std::string& url);

// `reference`, a "Location" value, made absolute against `base` as a browser
// resolves it (RFC 3986, 5.2); a reference with a scheme comes back unchanged.
std::string resolve_reference(std::string_view base, std::string_view reference);

// Every byte below 0x21 and 0x7F written as "%" and two upper-case hex digits,
// so no blank or control byte of a link can end or split a request line.
std::string escape_request_bytes(std::string_view text);

// `text` with each byte that `escaped` picks written as "%" and two upper-case hex digits.
std::string percent_escaped(std::string_view text, bool (*escaped)(unsigned char byte));

}  // namespace klipsa
