/*
 * Checks parsed settings against what the programs need and repairs the parsed copy in memory.
 * [general] is judged as a whole by general_settings_valid and reset by put_general_defaults,
 * while [download] is mended key by key, with a notice for what was replaced. Nothing here touches
 * the disk: a repair lasts only if the caller writes the sections out.
 */
#include "settings/settings_schema.h"

#include "system/paths.h"
#include "text/text_utils.h"

namespace klipsa {
namespace {

// The value of `key` in [download], or its default (stored in place) with a notice saying why.
int checked_number(settings_sections& sections, const char* key, setting_range range, const std::string& file,
                   settings_notices& notices) {
    // The names bind by position, so setting_range must keep the order default, lowest, highest.
    // The bounds must not be negative, as they are compared as unsigned numbers below.
    const auto [fallback, lowest, highest] = range;
    // Starts out as "missing" and becomes "invalid" further down if the key turns out to have a
    // value.
    settings_notice notice = notice_about(settings_notice::kind::missing_number, file);
    notice.key = key;
    notice.lowest = static_cast<uint64_t>(lowest);
    notice.highest = static_cast<uint64_t>(highest);
    notice.fallback = static_cast<uint64_t>(fallback);
    if (const std::string* value = find_setting(sections, download_section, key)) {
        const std::optional<uint64_t> number = parse_decimal(*value);
        if (number && *number >= notice.lowest && *number <= notice.highest)
            return static_cast<int>(*number);
        notice.what = settings_notice::kind::invalid_number;
        notice.value = *value;
    }
    notices.push_back(std::move(notice));
    set_setting(sections, download_section, key, std::to_string(fallback));
    return fallback;
}

// max_rate came later than the other keys: a file without it has no limit and is not told so.
uint64_t checked_rate(settings_sections& sections, const std::string& file, settings_notices& notices) {
    const std::string* value = find_setting(sections, download_section, "max_rate");
    if (!value)
        return max_rate_range.fallback;
    if (const std::optional<uint64_t> rate = parse_rate(*value))
        return *rate;
    settings_notice notice = notice_about(settings_notice::kind::invalid_rate, file);
    // The text is copied before set_setting below replaces the string that value points to.
    notice.value = *value;
    notice.highest = max_rate_range.highest;
    notice.fallback = max_rate_range.fallback;
    notices.push_back(std::move(notice));
    set_setting(sections, download_section, "max_rate", rate_text(max_rate_range.fallback));
    return max_rate_range.fallback;
}

// find_setting returns null both for a missing section and for a missing key; this tells the two
// apart, so that only the second leads to notices.
bool has_section(const settings_sections& sections, const char* name) {
    for (const auto& section : sections)
        if (section.first == name)
            return true;
    return false;
}

}  // namespace

// Existing values of these five keys are overwritten, while other keys and sections stay. In an
// empty list the keys end up in the order of these calls, which is then their order in the file.
void put_general_defaults(settings_sections& sections) {
    set_setting(sections, general_section, "save_videos_in", joined_path(home_directory(), "downloads"));
    set_setting(sections, general_section, "convert", "no");
    set_setting(sections, general_section, "convertcmd", default_convertcmd);
    set_setting(sections, general_section, "convert_filename_extension", ".mp3");
    set_setting(sections, general_section, "delete_source_file_after_converting", "no");
}

// The three text settings need only be present, even if empty; the two switches must also be words
// parse_boolean knows, so "convert = maybe" makes the whole section invalid. A key added to
// put_general_defaults belongs in one of these lists too.
bool general_settings_valid(const settings_sections& sections) {
    for (const char* key : {"save_videos_in", "convertcmd", "convert_filename_extension"})
        if (!find_setting(sections, general_section, key))
            return false;
    for (const char* key : {"convert", "delete_source_file_after_converting"}) {
        const std::string* value = find_setting(sections, general_section, key);
        if (!value || !parse_boolean(*value))
            return false;
    }
    return true;
}

// Earlier files have no [download]; saying so on every start would only nag.
download_settings checked_download_settings(settings_sections& sections, const std::string& file,
                                            settings_notices& notices) {
    const download_settings defaults;
    if (!has_section(sections, download_section)) {
        // max_rate is not stored here, in line with checked_rate, which accepts its absence
        // without a notice. Storing the other two creates the section, so a later call on the same
        // sections takes the path below.
        set_setting(sections, download_section, "connections", std::to_string(defaults.connections));
        set_setting(sections, download_section, "retries", std::to_string(defaults.retries));
        return defaults;
    }
    download_settings out;
    out.connections = checked_number(sections, "connections", connections_range, file, notices);
    out.retries = checked_number(sections, "retries", retries_range, file, notices);
    out.max_rate = checked_rate(sections, file, notices);
    return out;
}

}  // namespace klipsa
