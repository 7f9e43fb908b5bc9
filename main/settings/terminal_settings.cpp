/*
 * Reads the settings for a program that leaves the file alone: problems become notices and gaps
 * are filled from defaults built in memory. Both the defaults and the parsed sections are local,
 * so repairs made by checked_download_settings end with the call.
 */
#include "settings/terminal_settings.h"

#include "files/whole_file.h"
#include "settings/settings_format.h"
#include "settings/settings_schema.h"

#include <sys/stat.h>

#include <cerrno>

namespace klipsa {

terminal_settings read_settings_if_present(const std::string& path) {
    terminal_settings out;
    struct stat st {};
    // Only a path that leads nowhere counts as missing and stays silent. Another stat failure,
    // such as a denied permission, goes on to read_whole_file so that it can be reported.
    const bool missing = stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    whole_file file;
    if (!missing) {
        file = read_whole_file(path, largest_settings_file);
        if (file.end != whole_file_end::read) {
            settings_notice notice = notice_about(settings_notice::kind::cannot_read, path);
            notice.error = file.end == whole_file_end::failed ? file.error : 0;
            notice.too_large = file.end == whole_file_end::too_large;
            out.notices.push_back(std::move(notice));
        }
    }
    settings_sections defaults;
    put_general_defaults(defaults);
    settings_sections read = parse_settings(file.text).sections;
    // Without this condition a missing or unreadable file would be treated as one lacking
    // [download]; out.download simply keeps its initial values instead.
    if (!missing && file.end == whole_file_end::read)
        out.download = checked_download_settings(read, path, out.notices);
    // The fallback is dereferenced unchecked, so pass only keys that put_general_defaults sets.
    const auto general_value = [&](const char* key) {
        const std::string* value = find_setting(read, general_section, key);
        return value ? *value : *find_setting(defaults, general_section, key);
    };
    out.convertcmd = general_value("convertcmd");
    out.convert_filename_extension = general_value("convert_filename_extension");
    return out;
}

}  // namespace klipsa
