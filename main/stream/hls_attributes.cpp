#include "stream/hls_attributes.h"

#include "text/text_utils.h"

#include <cctype>

namespace klipsa::hls_text {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

attributes attributes_of(std::string_view text) {
    attributes out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t equals = text.find('=', at);
        if (equals == std::string_view::npos)
            break;
        std::string name(trimmed(text.substr(at, equals - at)));
        size_t value_at = equals + 1;
        std::string value;
        if (value_at < text.size() && text[value_at] == '"') {
            const size_t close = text.find('"', value_at + 1);
            const size_t end = close == std::string_view::npos ? text.size() : close;
            value = std::string(text.substr(value_at + 1, end - value_at - 1));
            at = text.find(',', end);
        } else {
            const size_t comma = text.find(',', value_at);
            value = std::string(trimmed(text.substr(value_at, comma - value_at)));
            at = comma;
        }
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.emplace(std::move(name), std::move(value));
        if (at == std::string_view::npos)
            break;
        ++at;
    }
    return out;
}

std::optional<uint64_t> decimal(std::string_view text) { return parse_decimal(trimmed(text)); }

std::string attribute(const attributes& list, const char* name) {
    const auto found = list.find(name);
    return found == list.end() ? std::string() : found->second;
}

}  // namespace klipsa::hls_text
