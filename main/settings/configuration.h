#pragma once

#include "settings/download_options.h"
#include "settings/settings_format.h"

#include <string>

namespace klipsa {

// The converter of a new settings file: no banner, only errors, never a
// question on standard input, and the video's title as the title tag. A file
// keeps the command it holds.
inline constexpr const char* default_convertcmd =
    "ffmpeg -nostdin -hide_banner -loglevel error -i %i -acodec mp3 -ab 128k -metadata title=%t %o";

// The settings in ~/.xklipsarc: an INI-style file whose sections and keys,
// known or not, all survive a rewrite.
class configuration {
public:
    // Computes the file's path; creates it with the defaults when it is missing.
    configuration();
    // Reads the file, and resets it to the defaults as a whole when any of
    // the five settings is missing or malformed, after keeping the old file
    // as ~/.xklipsarc.bak. Lines that are no settings
    // are skipped with one notice. A file that cannot be read leaves the
    // defaults in memory and the file untouched.
    void readconfig();
    void set_defaults();
    // Replaces the file's contents through a temporary file and a rename.
    // Returns false (after printing one line) when it cannot be written.
    bool write_config();

    // Throw std::out_of_range for a missing section or key; get_bool throws
    // std::invalid_argument for a value that is no boolean word.
    std::string get(const std::string& section, const std::string& key) const;
    bool get_bool(const std::string& section, const std::string& key) const;
    // Adds the section when it is missing.
    void set(const std::string& section, const std::string& key, const std::string& value);

    // A missing [download] gets the defaults silently. A missing or bad key in
    // it gets its default with one line naming it, and that default is kept,
    // so it is said once and the next write puts it in the file. [general] is
    // never touched.
    download_settings get_download_settings();
    void set_download_settings(const download_settings& settings);

    const std::string configfilename;

private:
    settings_sections sections_;
};

// What the command-line program takes from the settings file.
struct terminal_settings {
    download_settings download;
    std::string convertcmd;
    std::string convert_filename_extension;
};

// The settings of the file at `path`, for a program that must not create or
// change it: [download] checked as configuration::get_download_settings does,
// and the converter template and extension of [general], each its default
// when the file or the key is missing.
terminal_settings read_settings_if_present(const std::string& path);

// The home directory: HOME, else the user's entry in the password database,
// else the current directory.
std::string home_directory();

}  // namespace klipsa
