#pragma once

#include "settings/download_options.h"
#include "settings/settings_format.h"
#include "settings/settings_notice.h"

#include <string>

namespace klipsa {

// The converter of a new settings file: no banner, only errors, never a
// question on standard input, and the video's title as the title tag. A file
// keeps the command it holds.
inline constexpr const char* default_convertcmd =
    "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o";

// The sections of ~/.xklipsarc that the programs read; the others are only kept.
inline constexpr const char* general_section = "general";
inline constexpr const char* download_section = "download";

// Sets the five settings of [general] to their defaults, adding the section when missing.
void put_general_defaults(settings_sections& sections);

// Whether [general] holds all five settings, with boolean words in convert and
// delete_source_file_after_converting.
bool general_settings_valid(const settings_sections& sections);

// [download] of the settings file `file`. A missing section gets the defaults silently; a missing or bad
// key in it gets its default, stored in place so that it is said once, with a notice naming it.
download_settings checked_download_settings(settings_sections& sections, const std::string& file,
                                            settings_notices& notices);

}  // namespace klipsa
