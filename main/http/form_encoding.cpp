/*
 * Builds the body of a form post. form_body passes only the values through form_encode; names go
 * in as they are, so they must need no encoding.
 */
#include "http/form_encoding.h"

namespace klipsa {
namespace {

bool kept_as_is(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '.' || byte == '-';
}

}  // namespace

std::string form_encode(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Enough for the worst case, in which every byte becomes three.
    out.reserve(value.size() * 3);
    for (const char c : value) {
        // A plain char may be negative, which would index outside `hex`. The byte 0xE9 gives
        // "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if (kept_as_is(byte)) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        }
    }
    return out;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // Each field adds at least its "=", so the body is empty only before the first.
        if (!body.empty())
            body.push_back('&');
        body.append(name);
        body.push_back('=');
        body.append(form_encode(value));
    }
    return body;
}

}  // namespace klipsa
