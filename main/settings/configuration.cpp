/*
 * Loads, checks and writes back an INI-style settings file in the home directory, and hands its
 * values to callers. Text goes through parse_settings into sections_, the list in memory that the
 * getters and setters work on, and format_settings turns that list back into text for
 * write_config. An object made over an existing file holds no settings until readconfig is called,
 * and a change made by a setter reaches the disk only with the next write_config.
 * read_settings_if_present is the read-only way in: it works on lists of its own and writes no
 * file.
 */
#include "settings/configuration.h"

#include "text/console.h"
#include "system/paths.h"
#include "system/handles.h"
#include "system/system_error_text.h"
#include "text/text_utils.h"
#include "text/translation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace klipsa {
namespace {

// Non-blocking, so that a FIFO of that name cannot keep the program waiting for a writer.
bool read_whole_file(const std::string& path, std::string& text, std::string& reason) {
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        reason = error_text(errno);
        return false;
    }
    // Opening a directory read-only succeeds, so the kind of file is checked on the open
    // descriptor, before the first read.
    if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? error_text(EISDIR) : _("not a regular file");
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = error_text(errno);
            return false;
        }
        // Chunks are appended and nothing clears `text` first, so the callers pass an empty
        // string.
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Loops because write may take only part of the data: `done` counts the bytes taken so far and the
// next call goes on from there. On failure errno is left for the caller to read.
bool write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// A link to the file (a dotfile kept elsewhere) stays a link: its target is replaced.
std::string link_target(const std::string& path) {
    // With a null buffer realpath allocates the result, which malloc_ptr owns. It gives null when
    // the path cannot be resolved, as for a file that is not there yet, and then the path is used
    // as given.
    const malloc_ptr<char> real(realpath(path.c_str(), nullptr));
    return real ? std::string(real.get()) : path;
}

// Readers see the old contents or the new ones, never a part: the new text
// goes into a temporary file beside the old one, which a rename then replaces.
// A link at `target` itself is replaced, not followed.
bool replace_file_at(const std::string& target, const std::string& content, std::string& reason) {
    // mkostemp needs the six X at the end and overwrites them, so `temp` holds the real name
    // afterwards. Being in the target's own folder keeps the rename within one file system.
    std::string temp = target + ".XXXXXX";
    unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        reason = error_text(errno);
        return false;
    }
    // mkostemp creates the file readable and writable by its owner alone. That mode stays when
    // there is no old file; otherwise the old permission bits are copied, with 07777 masking off
    // the file type.
    struct stat old {};
    if (stat(target.c_str(), &old) == 0)
        fchmod(fd.get(), old.st_mode & 07777);
    // The contents are flushed before the rename, so that after a crash the name cannot point to a
    // file whose data never reached the disk.
    bool ok = write_all(fd.get(), content) && fsync(fd.get()) == 0;
    // Saved at once, since the close and unlink below can change errno. It has meaning only when
    // `ok` is false.
    int error = errno;
    // The descriptor is closed in either case, but a failed close counts only when nothing failed
    // before it, so the first error is the one reported.
    if (!fd.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // After any failure the target still has its old contents; only the temporary file has to
        // go.
        unlink(temp.c_str());
        reason = error_text(error);
        return false;
    }
    // Makes the rename itself last through a crash; the file is in place either way.
    const unique_fd folder(open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        fsync(folder.get());
    return true;
}

bool replace_file(const std::string& path, const std::string& content, std::string& reason) {
    return replace_file_at(link_target(path), content, reason);
}

// The user's own folder and command may be in a file about to be reset: it
// is kept first as NAME.bak, and a file that cannot be kept is not rewritten.
bool kept_as_backup(const std::string& path, const std::string& old_text) {
    const std::string backup = path + ".bak";
    std::string reason;
    // Goes to replace_file_at without link_target, so a link named NAME.bak is itself replaced and
    // the file it points to keeps its contents. An earlier backup is overwritten.
    if (replace_file_at(backup, old_text, reason))
        return true;
    print_line(fill(_("Could not keep the old settings as %(file)s: %(reason)s. %(settings)s stays as it is."),
                    {{"file", backup}, {"reason", reason}, {"settings", path}}));
    return false;
}

constexpr const char* general = "general";

// Sets these keys and leaves the others alone, so on a filled list other sections and unknown keys
// survive a reset, while a good value under one of these keys is overwritten too.
void put_defaults(settings_sections& sections) {
    set_setting(sections, general, "save_videos_in", joined_path(home_directory(), "downloads"));
    set_setting(sections, general, "convert", "no");
    set_setting(sections, general, "convertcmd", default_convertcmd);
    set_setting(sections, general, "convert_filename_extension", ".mp3");
    set_setting(sections, general, "delete_source_file_after_converting", "no");
}

// The text settings only have to be present, and may be empty; the two switches must also be words
// that parse_boolean knows. One failure makes readconfig reset all the keys checked here.
bool settings_valid(const settings_sections& sections) {
    for (const char* key : {"save_videos_in", "convertcmd", "convert_filename_extension"})
        if (!find_setting(sections, general, key))
            return false;
    for (const char* key : {"convert", "delete_source_file_after_converting"}) {
        const std::string* value = find_setting(sections, general, key);
        if (!value || !parse_boolean(*value))
            return false;
    }
    return true;
}

constexpr const char* download = "download";

// A value as it can stand in one line of the log, cut short when long.
std::string shown_value(const std::string& value) {
    constexpr size_t longest = 60;
    std::string shown = replace_all(value, "\n", " ");
    if (shown.size() <= longest)
        return shown;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). With
    // a three-byte character at bytes 59 to 61, shown[60] is such a byte, so the cut moves to 59
    // and the whole character is left out.
    size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80)
        --cut;  // not inside a UTF-8 sequence
    return shown.substr(0, cut) + "...";
}

// The value of `key` in [download], or its default (stored in place) after one line saying why.
int checked_number(settings_sections& sections, const char* key, setting_range range, const std::string& file) {
    const auto [fallback, lowest, highest] = range;
    const std::string* value = find_setting(sections, download, key);
    if (value) {
        const std::optional<uint64_t> number = parse_decimal(*value);
        // The comparison is made in 64 bits before the cast, so a huge number cannot wrap into the
        // range. For connections (1 to 16), "16" is returned as it is, while "17" gets the message
        // and becomes 4.
        if (number && *number >= static_cast<uint64_t>(lowest) && *number <= static_cast<uint64_t>(highest))
            return static_cast<int>(*number);
        print_line(fill(_("Invalid value \"%(value)s\" for %(key)s in the section [download] of %(file)s "
                          "(a whole number from %(lowest)s to %(highest)s is wanted); using %(default)s"),
                        {{"value", shown_value(*value)},
                         {"key", key},
                         {"file", file},
                         {"lowest", std::to_string(lowest)},
                         {"highest", std::to_string(highest)},
                         {"default", std::to_string(fallback)}}));
    } else {
        print_line(fill(_("No value for %(key)s in the section [download] of %(file)s; using %(default)s"),
                        {{"key", key}, {"file", file}, {"default", std::to_string(fallback)}}));
    }
    // Comes after the message, because `value` points into `sections` and this overwrites the text
    // it shows. A second check of the same list finds the default and prints nothing.
    set_setting(sections, download, key, std::to_string(fallback));
    return fallback;
}

// max_rate came later than the other keys: a file without it has no limit and is not told so.
uint64_t checked_rate(settings_sections& sections, const std::string& file) {
    const std::string* value = find_setting(sections, download, "max_rate");
    if (!value)
        return max_rate_range.fallback;
    // A parsed 0 is a valid answer meaning no limit, so it is the optional that is tested and not
    // the number.
    if (const std::optional<uint64_t> rate = parse_rate(*value))
        return *rate;
    print_line(fill(_("Invalid value \"%(value)s\" for max_rate in the section [download] of %(file)s "
                      "(bytes per second such as 500k or 2M, at most %(highest)s, or 0 for no limit, is wanted); "
                      "using %(default)s"),
                    {{"value", shown_value(*value)},
                     {"file", file},
                     {"highest", rate_text(max_rate_range.highest)},
                     {"default", rate_text(max_rate_range.fallback)}}));
    set_setting(sections, download, "max_rate", rate_text(max_rate_range.fallback));
    return max_rate_range.fallback;
}

bool has_section(const settings_sections& sections, const char* name) {
    for (const auto& section : sections)
        if (section.first == name)
            return true;
    return false;
}

// Earlier files have no [download]; saying so on every start would only nag.
download_settings checked_download_settings(settings_sections& sections, const std::string& file) {
    const download_settings defaults;
    if (!has_section(sections, download)) {
        // No max_rate is added here: its absence already means no limit.
        set_setting(sections, download, "connections", std::to_string(defaults.connections));
        set_setting(sections, download, "retries", std::to_string(defaults.retries));
        return defaults;
    }
    download_settings out;
    out.connections = checked_number(sections, "connections", connections_range, file);
    out.retries = checked_number(sections, "retries", retries_range, file);
    out.max_rate = checked_rate(sections, file);
    return out;
}

}  // namespace

terminal_settings read_settings_if_present(const std::string& path) {
    settings_sections sections;
    // `sections` holds only the defaults, as a fallback for [general]; what the file says goes
    // into `read` below.
    put_defaults(sections);
    struct stat st {};
    // Only a path that does not exist counts as missing and stays silent. Another stat error, such
    // as a folder that may not be searched, goes on to read_whole_file, which gives the reason to
    // print.
    const bool missing = stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    std::string text;
    std::string reason;
    if (!missing && !read_whole_file(path, text, reason))
        print_line(fill(_("Could not read the settings file %(file)s: %(reason)s. Using the defaults."),
                        {{"file", path}, {"reason", reason}}));
    settings_sections read = parse_settings(text).sections;
    terminal_settings out;
    // For a missing or unreadable file the check is skipped, so no message about single keys
    // appears. Otherwise the defaults it stores go into `read` and are dropped on return.
    out.download = missing || !reason.empty() ? download_settings{} : checked_download_settings(read, path);
    const auto general_value = [&](const char* key) {
        // The second lookup can be dereferenced unchecked only because put_defaults stored the
        // keys asked for below; a new key here needs a default there.
        const std::string* value = find_setting(read, general, key);
        return value ? *value : *find_setting(sections, general, key);
    };
    out.convertcmd = general_value("convertcmd");
    out.convert_filename_extension = general_value("convert_filename_extension");
    return out;
}

std::string home_directory() {
    // An empty HOME counts as unset; otherwise the settings path would not lie in any home
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no size, hence the fixed fallback.
    std::string buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384, '\0');
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r can return 0 and still find no entry, so `found` is tested as well. The strings
    // of the entry lie in `buffer`; the returned std::string is a copy made before the buffer
    // goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    const std::string here = current_directory();
    return here.empty() ? std::string(".") : here;
}

configuration::configuration() : configfilename(joined_path(home_directory(), ".xklipsarc")) {
    struct stat st {};
    // An existing file is not read here: sections_ stays empty, and get throws until readconfig
    // has run.
    if (stat(configfilename.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return;
    std::string notice = _("Config file %s not found. Creating one for you...");
    // A translation without the %s is printed as it stands.
    if (const size_t at = notice.find("%s"); at != std::string::npos)
        notice.replace(at, 2, configfilename);
    print_line(notice);
    set_defaults();
    write_config();
}

void configuration::readconfig() {
    std::string text;
    std::string reason;
    if (!read_whole_file(configfilename, text, reason)) {
        print_line(fill(_("Could not read the settings file %(file)s: %(reason)s. Using the defaults."),
                        {{"file", configfilename}, {"reason", reason}}));
        // Returns without writing, so a file that is there but cannot be read keeps its contents.
        put_defaults(sections_);
        return;
    }
    parsed_settings parsed = parse_settings(text);
    // Replaces the whole list, so values set but not yet written are lost.
    sections_ = std::move(parsed.sections);
    if (!parsed.bad_lines.empty())
        print_line(fill(_("Ignored lines of %(file)s that are not settings; the first is line %(line)s"),
                        {{"file", configfilename}, {"line", std::to_string(parsed.bad_lines.front())}}));
    if (!settings_valid(sections_)) {
        // The defaults hold in memory even when the backup fails; only the write depends on it.
        // The backup gets `text`, the file as read, with the comments and skipped lines that
        // sections_ does not hold.
        set_defaults();
        if (kept_as_backup(configfilename, text))
            write_config();
    }
}

void configuration::set_defaults() {
    print_line(_("Setting settings to default..."));
    put_defaults(sections_);
}

bool configuration::write_config() {
    std::string reason;
    // The file is built anew from sections_, so comments and lines that were skipped on reading
    // are not in it.
    if (replace_file(configfilename, format_settings(sections_), reason))
        return true;
    print_line(fill(_("Could not write the settings file %(file)s: %(reason)s"),
                    {{"file", configfilename}, {"reason", reason}}));
    return false;
}

// The section name must match exactly, while the key is matched in any case, as find_setting does.
// Returns a copy, which later changes do not affect.
std::string configuration::get(const std::string& section, const std::string& key) const {
    if (const std::string* value = find_setting(sections_, section, key))
        return *value;
    throw std::out_of_range("no setting " + key + " in section " + section);
}

bool configuration::get_bool(const std::string& section, const std::string& key) const {
    const std::string value = get(section, key);
    if (const auto flag = parse_boolean(value))
        return *flag;
    throw std::invalid_argument("setting " + key + " is not a boolean: " + value);
}

void configuration::set(const std::string& section, const std::string& key, const std::string& value) {
    set_setting(sections_, section, key, value);
}

// Not const: defaults for missing or bad values are stored in sections_.
download_settings configuration::get_download_settings() {
    return checked_download_settings(sections_, configfilename);
}

// Stores the numbers without a range check; that happens in get_download_settings. With max_rate
// 0, a list without the key gets no line, while one holding "500k" changes to "0".
void configuration::set_download_settings(const download_settings& settings) {
    set_setting(sections_, download, "connections", std::to_string(settings.connections));
    set_setting(sections_, download, "retries", std::to_string(settings.retries));
    // A file that never had a limit keeps its lines as they were.
    if (settings.max_rate != max_rate_range.fallback || find_setting(sections_, download, "max_rate"))
        set_setting(sections_, download, "max_rate", rate_text(settings.max_rate));
}

}  // namespace klipsa
