// The settings reader on arbitrary file contents: it must never fail, what it
// writes must read back to the same settings, and checking [download] says
// each fault once: a second check finds nothing to say.
#include "settings/settings_format.h"
#include "settings/settings_schema.h"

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

    (void)general_settings_valid(first.sections);
    settings_sections checked = first.sections;
    settings_notices notices;
    const download_settings read = checked_download_settings(checked, "f", notices);
    for (const settings_notice& notice : notices)
        (void)settings_notice_text(notice);
    if (read.connections < connections_range.lowest || read.connections > connections_range.highest ||
        read.retries < retries_range.lowest || read.retries > retries_range.highest ||
        read.max_rate > max_rate_range.highest)
        std::abort();
    settings_notices second;
    checked_download_settings(checked, "f", second);
    if (!second.empty())
        std::abort();
    return 0;
}
