/*
 * Small text helpers that take views and keep no state.
 */
#include "text_utils.h"

namespace klipsa {

// The result points into the caller's text and is valid only as long as that is.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    // An empty `from` would match at the same place forever, so the text is then copied unchanged.
    for (size_t hit; !from.empty() && (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
    // Nineteen digits always fit in 64 bits, so the sum below needs no overflow check; longer runs
    // are refused, leading zeros included.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace klipsa
