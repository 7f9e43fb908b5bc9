#pragma once

#include "settings/download_options.h"
#include "settings/settings_format.h"
#include "settings/settings_notice.h"

#include <optional>
#include <string>

namespace klipsa {

// The settings in ~/.xklipsarc: an INI-style file whose sections and keys,
// known or not, all survive a rewrite. Nothing here prints: each call gives
// what it has to say as notices, for the front end to word and print.
class configuration {
public:
    // Computes the file's path; creates it with the defaults when nothing is
    // at that name (creation_notices() says so).
    configuration();
    const settings_notices& creation_notices() const { return creation_; }
    // Reads the file, and resets it to the defaults as a whole when any of
    // the five settings is missing or malformed, or the file is larger than
    // largest_settings_file, after keeping the old file as ~/.xklipsarc.bak.
    // Lines that are no settings are skipped with one notice. A file that
    // cannot be read, or that is no regular file (nor a link to one), leaves
    // the defaults in memory and the file untouched.
    settings_notices readconfig();
    settings_notice set_defaults();
    // Replaces the file's contents through a temporary file and a rename; a
    // link to a regular file is followed. Anything else at that name is never
    // written to or replaced. Gives why it was not written, or nothing.
    std::optional<settings_notice> write_config();

    // Throw std::out_of_range for a missing section or key; get_bool throws
    // std::invalid_argument for a value that is no boolean word.
    std::string get(const std::string& section, const std::string& key) const;
    bool get_bool(const std::string& section, const std::string& key) const;
    // Adds the section when it is missing.
    void set(const std::string& section, const std::string& key, const std::string& value);

    // A missing [download] gets the defaults silently. A missing or bad key in
    // it gets its default with one notice naming it, and that default is kept,
    // so it is said once and the next write puts it in the file. [general] is
    // never touched.
    download_settings get_download_settings(settings_notices& notices);
    void set_download_settings(const download_settings& settings);

    const std::string configfilename;

private:
    settings_sections sections_;
    settings_notices creation_;
};

}  // namespace klipsa
