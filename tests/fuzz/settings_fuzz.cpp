// The settings reader on arbitrary file contents: it must never fail, and
// what it writes must read back to the same settings.
#include "settings/settings_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klipsa;
    const parsed_settings first = parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [name, keys] : first.sections)
        for (const auto& [key, value] : keys)
            (void)parse_boolean(value);
    const std::string written = format_settings(first.sections);
    const parsed_settings again = parse_settings(written);
    // A key named "rem" reads back as a comment line; everything else must survive.
    bool has_rem = false;
    for (const auto& [name, keys] : first.sections)
        for (const auto& [key, value] : keys)
            has_rem = has_rem || key == "rem" || key.rfind("rem ", 0) == 0 || key.rfind("rem\t", 0) == 0;
    if (!has_rem && again.sections != first.sections)
        std::abort();
    return 0;
}
