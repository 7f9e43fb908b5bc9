// A "Location" value resolved against the address it came from. The input is the base, a line break, and the
// reference.
#include "http/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool has_dot_segment(std::string_view path) {
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view segment = path.substr(at, end - at);
        if (segment == "." || segment == "..")
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    if (cut == std::string_view::npos)
        return 0;
    const std::string_view base = input.substr(0, cut);
    const std::string_view reference = input.substr(cut + 1);
    const std::string resolved = klipsa::resolve_reference(base, reference);
    // A link from an http page stays on the web: relative references keep the base's scheme and server.
    constexpr std::string_view scheme = "http://";
    const bool absolute_base = base.substr(0, scheme.size()) == scheme && base.size() > scheme.size() &&
                               base.find_first_of("/?#", scheme.size()) != scheme.size();
    const bool relative = reference.find(':') == std::string_view::npos && reference.substr(0, 2) != "//";
    if (absolute_base && relative) {
        const size_t origin_end = std::min(base.find_first_of("/?#", scheme.size()), base.size());
        if (resolved.compare(0, origin_end, base.substr(0, origin_end)) != 0)
            std::abort();
        // A merged path has no "." or ".." segment left.
        const std::string_view rest = std::string_view(resolved).substr(origin_end);
        const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
        if (!reference.empty() && reference.front() != '?' && reference.front() != '#' && has_dot_segment(path))
            std::abort();
    }
    return 0;
}
