#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace klipsa {

// Something reading or writing the settings file has to tell the user, as a value: the front end words it
// with settings_notice_text and prints it as one line when the call that gave it returns.
struct settings_notice {
    enum class kind {
        creating,        // nothing at `file`: it is made with the defaults
        set_to_default,  // the settings of [general] are back at their defaults
        not_regular,     // `file` is no regular file: nothing is read from it or written to it
        cannot_read,     // `error`, or `too_large`, or not a regular file when `error` is 0
        ignored_lines,   // lines that are no settings; `line` is the first
        backup_failed,   // the old file cannot be kept as `backup` (`error`); `file` is left as it is
        cannot_write,    // `error`
        invalid_number,  // `key` of [download] holds `value`, not a number from `lowest` to `highest`
        missing_number,  // `key` of [download] is missing
        invalid_rate,    // max_rate holds `value`
    };
    kind what = kind::creating;
    std::string file;
    int error = 0;
    bool too_large = false;
    std::string backup;
    uint64_t line = 0;
    std::string key;
    std::string value;
    uint64_t lowest = 0;
    uint64_t highest = 0;
    uint64_t fallback = 0;
};

using settings_notices = std::vector<settings_notice>;

inline settings_notice notice_about(settings_notice::kind what, std::string file) {
    settings_notice notice;
    notice.what = what;
    notice.file = std::move(file);
    return notice;
}

// The settings file is refused past this size, as no settings need more and a larger one costs a slow start.
inline constexpr uint64_t largest_settings_file = 1u << 20;

// The line that tells the user, translated.
std::string settings_notice_text(const settings_notice& notice);

}  // namespace klipsa
