// Address splitting and the request target on arbitrary text.
#include "http/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    try {
        const klipsa::request_address address = klipsa::split_url(url);
        // What is sent must be a well-formed target on a named host.
        if (address.host.empty() || address.target.empty() || address.target[0] != '/' ||
            address.target.find('?') == std::string::npos || address.target.find('#') != std::string::npos ||
            address.port < 1 || address.port > 65535)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
