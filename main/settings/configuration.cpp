#include "settings/configuration.h"

#include "files/durable_file.h"
#include "files/whole_file.h"
#include "settings/settings_schema.h"
#include "system/handles.h"
#include "system/paths.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

namespace klipsa {
namespace {

settings_notice notice_of(settings_notice::kind what, const std::string& file, int error = 0) {
    settings_notice notice = notice_about(what, file);
    notice.error = error;
    return notice;
}

// The user's own folder and command may be in a file about to be reset: it
// is kept first as NAME.bak, and a file that cannot be kept is not rewritten.
// A link at NAME.bak is replaced, not followed.
std::optional<settings_notice> kept_as_backup(const std::string& path, const contents_writer& old_contents) {
    settings_notice problem = notice_of(settings_notice::kind::backup_failed, path);
    problem.backup = path + ".bak";
    problem.error = replace_file(problem.backup, old_contents);
    if (!problem.error)
        return std::nullopt;
    return problem;
}

// A file too large to be read is copied as it stands.
contents_writer copied_from(const std::string& path) {
    return [path](int fd) {
        const unique_fd source(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        return source ? copy_contents(source.get(), fd) : errno;
    };
}

}  // namespace

configuration::configuration() : configfilename(joined_path(home_directory(), ".xklipsarc")) {
    std::string real;
    int error = 0;
    if (what_is_at(configfilename, real, error) != file_place::missing)
        return;
    creation_.push_back(notice_of(settings_notice::kind::creating, configfilename));
    creation_.push_back(set_defaults());
    if (auto problem = write_config())
        creation_.push_back(std::move(*problem));
}

settings_notices configuration::readconfig() {
    settings_notices notices;
    std::string real;
    int error = 0;
    if (what_is_at(configfilename, real, error) == file_place::other) {
        notices.push_back(notice_of(settings_notice::kind::not_regular, configfilename));
        put_general_defaults(sections_);
        return notices;
    }
    const whole_file file = read_whole_file(configfilename, largest_settings_file);
    if (file.end == whole_file_end::too_large) {
        settings_notice refused = notice_of(settings_notice::kind::cannot_read, configfilename);
        refused.too_large = true;
        notices.push_back(std::move(refused));
        notices.push_back(set_defaults());
        if (auto problem = kept_as_backup(configfilename, copied_from(configfilename)))
            notices.push_back(std::move(*problem));
        else if (auto unwritten = write_config())
            notices.push_back(std::move(*unwritten));
        return notices;
    }
    if (file.end != whole_file_end::read) {
        notices.push_back(notice_of(settings_notice::kind::cannot_read, configfilename,
                                    file.end == whole_file_end::failed ? file.error : 0));
        put_general_defaults(sections_);
        return notices;
    }
    parsed_settings parsed = parse_settings(file.text);
    sections_ = std::move(parsed.sections);
    if (!parsed.bad_lines.empty()) {
        settings_notice ignored = notice_of(settings_notice::kind::ignored_lines, configfilename);
        ignored.line = parsed.bad_lines.front();
        notices.push_back(std::move(ignored));
    }
    if (!general_settings_valid(sections_)) {
        notices.push_back(set_defaults());
        const std::string& old = file.text;
        if (auto problem =
                kept_as_backup(configfilename, [&old](int fd) { return write_all(fd, 0, old.data(), old.size()); }))
            notices.push_back(std::move(*problem));
        else if (auto unwritten = write_config())
            notices.push_back(std::move(*unwritten));
    }
    return notices;
}

settings_notice configuration::set_defaults() {
    put_general_defaults(sections_);
    return notice_of(settings_notice::kind::set_to_default, configfilename);
}

std::optional<settings_notice> configuration::write_config() {
    std::string real;
    int error = 0;
    switch (what_is_at(configfilename, real, error)) {
    case file_place::missing:
        error = create_file(configfilename, format_settings(sections_));
        break;
    case file_place::regular:
        error = replace_file(real, format_settings(sections_));
        break;
    case file_place::other:
        return notice_of(settings_notice::kind::not_regular, configfilename);
    case file_place::unknown:
        break;
    }
    if (!error)
        return std::nullopt;
    return notice_of(settings_notice::kind::cannot_write, configfilename, error);
}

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

download_settings configuration::get_download_settings(settings_notices& notices) {
    return checked_download_settings(sections_, configfilename, notices);
}

void configuration::set_download_settings(const download_settings& settings) {
    set_setting(sections_, download_section, "connections", std::to_string(settings.connections));
    set_setting(sections_, download_section, "retries", std::to_string(settings.retries));
    // A file that never had a limit keeps its lines as they were.
    if (settings.max_rate != max_rate_range.fallback || find_setting(sections_, download_section, "max_rate"))
        set_setting(sections_, download_section, "max_rate", rate_text(settings.max_rate));
}

}  // namespace klipsa
