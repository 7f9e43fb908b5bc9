// Content-Range values: what is read is a range inside its total, and reads back the same when written out.
#include "http/http_head.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klipsa;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto range = parse_content_range(value);
    if (!range)
        return 0;
    if (range->first > range->last || range->last >= range->total)
        std::abort();
    const std::string written = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                std::to_string(range->total);
    const auto again = parse_content_range(written);
    if (!again || again->first != range->first || again->last != range->last || again->total != range->total)
        std::abort();
    return 0;
}
