// The form encoding must decode back to the input and use only safe bytes.
#include "http/form_encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Right for 0-9 and A-F only. A lower-case escape such as %2f would come out as 2 * 16 + 47 = 79,
// an 'O' instead of '/', and fail the comparison.
int hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string encoded = klipsa::form_encode(value);
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: with three characters left, i + 2 is the last
            // index and passes.
            if (i + 2 >= encoded.size())
                std::abort();
            decoded.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
            // Steps over the two digits; the loop's own increment steps over the '%'.
            i += 2;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '-') {
            decoded.push_back(c);
        } else {
            std::abort();
        }
    }
    if (decoded != value)
        std::abort();
    return 0;
}
