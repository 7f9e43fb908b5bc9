#pragma once

#include "settings/settings_notice.h"

#include <optional>
#include <string>

namespace klipsa::testing_support {

// The lines a front end prints for these notices.
inline std::string notice_lines(const settings_notices& notices) {
    std::string out;
    for (const settings_notice& notice : notices)
        out += settings_notice_text(notice) + "\n";
    return out;
}

inline std::string notice_lines(const std::optional<settings_notice>& notice) {
    return notice ? settings_notice_text(*notice) + "\n" : std::string();
}

}  // namespace klipsa::testing_support
