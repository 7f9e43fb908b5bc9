#include "files/file_origin.h"

#include "files/file_names.h"
#include "system/paths.h"

#include <sys/xattr.h>

#include <cerrno>

namespace klipsa {
namespace {

// Numbers past this are not tried: a folder that cannot be looked into shows no free name.
constexpr int most_numbers = 10000;

// Only what this page made, or nothing, may be replaced or continued.
bool takes(const recorded_page& there, const std::string& page) {
    return there.kind == recorded_page::no_file || (there.kind == recorded_page::known && there.page == page);
}

}  // namespace

recorded_page page_recorded_at(const std::string& path) {
    std::string value(1024, '\0');
    for (;;) {
        const ssize_t size = lgetxattr(path.c_str(), referrer_attribute, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            return {recorded_page::known, value};
        }
        if (errno != ERANGE)
            break;
        const ssize_t needed = lgetxattr(path.c_str(), referrer_attribute, nullptr, 0);
        if (needed < 0)
            break;
        value.resize(static_cast<size_t>(needed) + 1);
    }
    switch (errno) {
    case ENOENT:
        return {recorded_page::no_file, {}};
    case ENODATA:
        return {recorded_page::unknown, {}};
    default:
        return {recorded_page::unsupported, {}};
    }
}

std::string numbered_name(const std::string& name, int number) {
    const size_t dot = name.rfind('.');
    const std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 8 ? name.substr(dot) : "";
    const std::string mark = " (" + std::to_string(number) + ")";
    size_t keep = name.size() - extension.size();
    if (keep + mark.size() + extension.size() > longest_file_name) {
        keep = longest_file_name - mark.size() - extension.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return name.substr(0, keep) + mark + extension;
}

std::string free_video_name(const std::string& folder, const std::string& name, const std::string& page) {
    for (int number = 1;; ++number) {
        std::string candidate = number == 1 ? name : numbered_name(name, number);
        const std::string path = joined_path(folder, candidate);
        const recorded_page file = page_recorded_at(path);
        const recorded_page part = page_recorded_at(part_path_for(path));
        // A file whose origin cannot be read is never replaced. A part is continued: its bytes are kept only
        // when the server confirms the file it records.
        if (takes(file, page) && (part.kind == recorded_page::unsupported || takes(part, page)))
            return candidate;
        if (number == most_numbers)
            return name;
    }
}

}  // namespace klipsa
