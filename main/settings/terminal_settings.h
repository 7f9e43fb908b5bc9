#pragma once

#include "settings/download_options.h"
#include "settings/settings_notice.h"

#include <string>

namespace klipsa {

// What the command-line program takes from the settings file.
struct terminal_settings {
    download_settings download;
    std::string convertcmd;
    std::string convert_filename_extension;
    // What the reading had to say, in order.
    settings_notices notices;
};

// The settings of the file at `path`, for a program that must not create or change it: [download] checked
// as configuration::get_download_settings does, and the converter template and extension of [general],
// each its default when the file or the key is missing.
terminal_settings read_settings_if_present(const std::string& path);

}  // namespace klipsa
