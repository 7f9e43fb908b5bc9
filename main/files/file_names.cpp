/*
 * Builds names of at most longest_file_name bytes without cutting a UTF-8 character in two.
 * flat_file_name cleans first and shortens last, keeping a short extension; suffixed_path shortens
 * the name to make room for the suffix and leaves the folder alone.
 */
#include "files/file_names.h"

#include "text/text_utils.h"

#include <algorithm>
#include <string_view>

namespace klipsa {

std::string flat_file_name(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\0', '_');
    name = replace_controls(name, '_');
    const size_t dot = name.rfind('.');
    // The 8 bytes include the dot: ".torrent" just fits, and a longer tail counts as part of the
    // title.
    const std::string extension = dot != std::string::npos && name.size() - dot <= 8 ? name.substr(dot) : "";
    // Also true of an empty name, so front() below has a character to look at.
    if (name.size() == extension.size())
        name.insert(0, fallback_stem);
    // A name of "." or ".." or a hidden file would mislead whoever looks for the video.
    if (name.front() == '.')
        name.front() = '_';
    if (name.size() <= longest_file_name)
        return name;
    // Shorten before the extension, on a UTF-8 character boundary.
    size_t keep = longest_file_name - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + extension;
}

std::string suffixed_path(const std::string& path, std::string_view suffix) {
    const size_t slash = path.rfind('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    size_t keep = path.size() - name_at;
    if (keep + suffix.size() > longest_file_name) {
        // For ".part" this leaves 250 bytes. The subtraction is unsigned, so a suffix must not
        // exceed longest_file_name.
        keep = longest_file_name - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(path[name_at + keep]) & 0xC0) == 0x80)
            --keep;
    }
    return path.substr(0, name_at + keep) + std::string(suffix);
}

std::string part_path_for(const std::string& target) { return suffixed_path(target, ".part"); }

}  // namespace klipsa
