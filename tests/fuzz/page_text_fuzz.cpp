// Page scanning and title rules on arbitrary page bytes.
#include "resolve/page_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klipsa;
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    // Static, so the pattern is compiled for the first input only. QuoteMeta makes the marker
    // match as literal text.
    static const RE2 data_marker(RE2::QuoteMeta("var swfArgs = "), byte_pattern_options());
    if (const auto line = grep(data_marker, page))
        (void)verification_code(*line);
    if (const auto line = title_line(page)) {
        (void)title_between(*line, "<title>YouTube - ");
        if (const auto raw = title_between(*line, "<title>"))
            (void)clean_title(decode_title_entities(*raw));
    }
    (void)resolver_download_link(page);
    (void)clean_title(std::string(page));
    return 0;
}
