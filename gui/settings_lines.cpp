/*
 * Prints settings notices as lines of text; settings_written also turns the absence of a problem
 * into true, so a caller can test a write directly.
 */
#include "settings_lines.h"

#include "text/console.h"

namespace klipsa {

void print_settings_notices(const settings_notices& notices) {
    for (const settings_notice& notice : notices)
        print_line(settings_notice_text(notice));
}

bool settings_written(const std::optional<settings_notice>& problem) {
    if (problem)
        print_line(settings_notice_text(*problem));
    return !problem;
}

}  // namespace klipsa
