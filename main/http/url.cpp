/*
 * Takes an address apart for a request, and joins a redirect's target to the address it came from.
 * split_url works from the outside in: it cuts the fragment and the scheme, separates the host
 * part from the rest, then reads the port and builds an escaped target. resolve_reference instead
 * picks one case by how the reference begins, and only its last case merges paths and removes dot
 * segments. Both take "://" for the end of a scheme only when no "/" or "?" comes before it, so an
 * address carried inside a query is not mistaken for one.
 */
#include "http/url.h"

#include <algorithm>
#include <stdexcept>

namespace klipsa {
namespace {

long parse_port(const std::string& text, const std::string& url) {
    // std::stol would accept a leading blank or sign and ignore trailing letters, so only digits
    // are let through. The limit of five digits also keeps the number within a long; 99999 gets
    // past here and is stopped by the range check.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("Invalid port in URL: " + url);
    const long port = std::stol(text);
    if (port < 1 || port > 65535)
        throw std::runtime_error("Invalid port in URL: " + url);
    return port;
}

// Drops ";params" of the last path segment, as they are never sent.
std::string strip_params(const std::string& path) {
    // Only a ";" behind the last slash counts: in "/a;x/b;y" the slash is at 4 and the ";" found
    // is at 6, which leaves "/a;x/b".
    const size_t last_slash = path.rfind('/');
    const size_t segment = last_slash == std::string::npos ? 0 : last_slash + 1;
    const size_t semicolon = path.find(';', segment);
    return semicolon == std::string::npos ? path : path.substr(0, semicolon);
}

// A scheme is a letter followed by letters, digits, "+", "-" or ".", up to a colon that stands
// before any "/", "?" or "#". So "/a:b" and "?t=1:2" have none. With no delimiter at all the
// search gives npos, which no colon position exceeds.
bool has_scheme(std::string_view reference) {
    const size_t colon = reference.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > reference.find_first_of("/?#"))
        return false;
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return letters.find(reference[0]) != std::string_view::npos &&
           reference.substr(0, colon).find_first_not_of(std::string(letters) + "0123456789+-.") ==
               std::string_view::npos;
}

// The slash goes along with the segment: "/a/b" becomes "/a", and "/a" becomes empty. On an empty
// path nothing happens, so surplus ".." segments stop at the root.
void drop_last_segment(std::string& path) {
    const size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986, 5.2.4.
std::string without_dot_segments(std::string_view path) {
    // Segments move from the front of "path" to "out", and ".." takes the last one back.
    // "/a/b/../c" first gives "/a/b", then "/../c" becomes "/c" while out shrinks to "/a", and the
    // result is "/a/c".
    std::string out;
    while (!path.empty()) {
        if (path.substr(0, 3) == "../") {
            path.remove_prefix(3);
        } else if (path.substr(0, 2) == "./" || path.substr(0, 3) == "/./") {
            // Two bytes for both forms: "./x" becomes "x", and "/./x" becomes "/x", keeping the
            // slash that starts the next segment.
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.substr(0, 4) == "/../" || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            drop_last_segment(out);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // The search starts at 1 to skip the segment's own leading slash. It also means at
            // least one byte is taken, so the loop comes to an end.
            const size_t next = std::min(path.find('/', 1), path.size());
            out.append(path.substr(0, next));
            path.remove_prefix(next);
        }
    }
    return out;
}

}  // namespace

std::string resolve_reference(std::string_view base, std::string_view reference) {
    if (has_scheme(reference))
        return std::string(reference);
    base = base.substr(0, base.find('#'));
    const size_t scheme_end = base.find("://");
    // The slashes of "://" itself lie behind scheme_end, so they do not spoil the comparison.
    const bool with_scheme = scheme_end != std::string_view::npos && base.find_first_of("/?") > scheme_end;
    const size_t path_at = std::min(base.find_first_of("/?", with_scheme ? scheme_end + 3 : 0), base.size());
    const std::string origin(base.substr(0, path_at));
    const std::string_view base_path = base.substr(path_at, base.find('?', path_at) - path_at);
    // Has to come before the test for a leading "/" further down, which would take the host for a
    // path.
    if (reference.substr(0, 2) == "//")
        return std::string(with_scheme ? base.substr(0, scheme_end + 1) : "http:") + std::string(reference);
    // The base keeps its query here, while a reference that starts with "?" replaces it and keeps
    // only the path.
    if (reference.empty() || reference.front() == '#')
        return std::string(base) + std::string(reference);
    if (reference.front() == '?')
        return origin + std::string(base_path) + std::string(reference);
    // Query and fragment are set aside, so that dots and slashes in them are not treated as path
    // segments. The path left over is not empty, as the cases above took references that start
    // with "?" or "#".
    const size_t rest_at = std::min(reference.find_first_of("?#"), reference.size());
    const std::string_view path = reference.substr(0, rest_at);
    std::string merged;
    if (path.front() == '/')
        merged = path;
    else if (base_path.empty())
        merged = "/" + std::string(path);
    else
        merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
    // With base path "/a/b" and reference "../c?d", merged is "/a/../c", which shrinks to "/c",
    // and the result is the origin followed by "/c?d".
    return origin + without_dot_segments(merged) + std::string(reference.substr(rest_at));
}

request_address split_url(const std::string& url) {
    std::string rest = url;
    const size_t fragment = rest.find('#');
    if (fragment != std::string::npos)
        rest.erase(fragment);

    const size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos && rest.find_first_of("/?") > scheme_end)
        rest.erase(0, scheme_end + 3);
    else if (rest.compare(0, 2, "//") == 0)
        rest.erase(0, 2);

    const size_t location_end = rest.find_first_of("/?");
    std::string location = rest.substr(0, location_end);
    const std::string after = location_end == std::string::npos ? std::string() : rest.substr(location_end);

    // User information ends at the last "@" and is dropped before the port is looked for, since it
    // may hold a colon of its own.
    const size_t at = location.rfind('@');
    if (at != std::string::npos)
        location.erase(0, at + 1);

    request_address address;
    size_t colon = std::string::npos;
    // An IPv6 host has colons inside its brackets, so the port's colon is accepted only right
    // behind the closing one. The host keeps its brackets.
    if (!location.empty() && location.front() == '[') {
        const size_t bracket = location.find(']');
        if (bracket == std::string::npos)
            throw std::runtime_error("Invalid host in URL: " + url);
        address.host = location.substr(0, bracket + 1);
        if (bracket + 1 < location.size()) {
            if (location[bracket + 1] != ':')
                throw std::runtime_error("Invalid host in URL: " + url);
            colon = bracket + 1;
        }
    } else {
        colon = location.find(':');
        address.host = location.substr(0, colon);
    }
    // A colon with nothing behind it throws, as parse_port refuses empty text. Without a colon the
    // port stays at 80, whatever the scheme was.
    if (colon != std::string::npos)
        address.port = parse_port(location.substr(colon + 1), url);
    if (address.host.empty() || address.host == "[]")
        throw std::runtime_error("No host in URL: " + url);
    if (address.host.find_first_of(" \t\r\n\\") != std::string::npos)
        throw std::runtime_error("Invalid host in URL: " + url);

    const size_t question = after.find('?');
    // Given only the part before the "?", so a ";" in the query stays. "/a b;v?x" ends up as the
    // target "/a%20b?x".
    std::string path = strip_params(after.substr(0, question));
    if (path.empty())
        path = "/";
    const std::string query = question == std::string::npos ? std::string() : after.substr(question + 1);
    address.target = escape_request_bytes(path + "?" + query);
    return address;
}

std::string escape_request_bytes(std::string_view text) {
    // "%" is not among the escaped bytes, so text that is already escaped does not get escaped
    // twice.
    return percent_escaped(text, [](unsigned char byte) { return byte < 0x21 || byte == 0x7f; });
}

std::string percent_escaped(std::string_view text, bool (*escaped)(unsigned char byte)) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that the shift gives an index from 0 to 15 even for bytes above 0x7F: 0xE9
        // is written as "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if (escaped(byte)) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace klipsa
