// The head reader on arbitrary header bytes, cut into lines as libcurl hands them over.
#include "http/http_head.h"
#include "text/text_utils.h"

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klipsa;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    head_reader reader;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        reader.take(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    const response_head& head = reader.head();
    for (const auto& [name, value] : head.headers) {
        // A field name never starts or ends with a blank: a folded line is never a field of its own.
        if (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t'))
            std::abort();
        if (!value.empty() && (value.front() == ' ' || value.back() == ' '))
            std::abort();
    }
    // A valid head's every length field tells the one length it answers with.
    if (head.valid())
        for (const auto& [name, value] : head.headers)
            if (name.size() == 14 && strncasecmp(name.c_str(), "Content-Length", 14) == 0 &&
                parse_decimal(value) != head.content_length())
                std::abort();
    if (const auto range = head.range(); range && !(range->first <= range->last && range->last < range->total))
        std::abort();
    (void)head.range_of_unknown_total();
    (void)head.unsatisfied_range_total();
    if (const auto tag = head.strong_etag(); tag && (tag->size() < 2 || tag->front() != '"' || tag->back() != '"'))
        std::abort();
    (void)head.accepts_byte_ranges();
    (void)head.location();
    (void)head.retry_after(1700000000);
    return 0;
}
