/*
 * Chooses where a conversion writes, carries the record of a file's origin over to the result, and
 * checks that the result can take the input's place. Two stat results count as one file when
 * device and inode agree, so an input is recognized under another name as well.
 */
#include "files/converted_file.h"

#include "files/file_origin.h"
#include "system/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <optional>

namespace klipsa {
namespace {

// The parts of a path: its folder with the "/" and the name after it.
std::string folder_part(const std::string& path) {
    // With name_part() this splits a path without loss: "v/a.flv" gives "v/" and "a.flv", and a
    // bare name has an empty folder.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_part(const std::string& path) { return path.substr(folder_part(path).size()); }

// Reads the attribute of a link itself, not of its target. On an empty result errno still tells
// why, which copy_origin() relies on.
std::optional<std::string> attribute_of(const std::string& path, const char* name) {
    std::string value(1024, '\0');
    for (;;) {
        const ssize_t size = lgetxattr(path.c_str(), name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            return value;
        }
        // ERANGE means that the buffer was too small, so the size is asked for and the read
        // repeated; the loop covers a value that grows in between. The extra byte keeps the buffer
        // from being empty, as a size of 0 would ask for the length again.
        const ssize_t needed = errno == ERANGE ? lgetxattr(path.c_str(), name, nullptr, 0) : -1;
        if (needed < 0)
            return std::nullopt;
        value.resize(static_cast<size_t>(needed) + 1);
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string converted_name(const std::string& input, std::string extension) {
    // "mp4" and ".mp4" give the same name; an empty extension stays empty and adds no dot.
    if (!extension.empty() && extension.front() != '.')
        extension.insert(0, ".");
    if (input.size() >= 4 && input.compare(input.size() - 3, 3, "flv") == 0)
        return input.substr(0, input.size() - 4) + extension;
    const std::string name = name_part(input);
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    const size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
    // Just the last extension is replaced: "v/a.b.webm" with "mp4" gives "v/a.b.mp4", and ".clip"
    // gives ".clip.mp4".
    return folder_part(input) + name.substr(0, stem) + extension;
}

// Tries the wanted name, then numbered ones from 2 on, until one is free or holds an earlier
// conversion of the same page. The input itself is never returned.
std::string conversion_target(const std::string& input, const std::string& wanted) {
    const recorded_page source = page_recorded_at(input);
    struct stat input_file {};
    const bool input_there = stat(input.c_str(), &input_file) == 0;
    for (int number = 1;; ++number) {
        std::string candidate = number == 1 ? wanted : folder_part(wanted) + numbered_name(name_part(wanted), number);
        if (candidate == input)
            continue;
        struct stat there {};
        // A name that cannot be looked at is left to the converter, which then says why.
        if (lstat(candidate.c_str(), &there) != 0)
            return candidate;
        // lstat does not follow links, so a link at the candidate's name is not a regular file and
        // is passed over, as is a second name of the input.
        if (!S_ISREG(there.st_mode) || (input_there && same_file(there, input_file)))
            continue;
        const recorded_page made = page_recorded_at(candidate);
        // Both pages must be known and equal before an existing file is given up to be
        // overwritten; two unknown origins do not count as a match.
        if (source.kind == recorded_page::known && made.kind == recorded_page::known && made.page == source.page)
            return candidate;
    }
}

// Returns 0 or the errno of the first step that failed. An attribute copied before the failure
// stays on the target.
int copy_origin(const std::string& from, const std::string& to) {
    const unique_fd file(open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return errno;
    for (const char* name : {origin_attribute, referrer_attribute}) {
        const std::optional<std::string> value = attribute_of(from, name);
        if (!value) {
            // An attribute that the source does not have is no failure; the other one is still
            // copied.
            if (errno == ENODATA)
                continue;
            return errno;
        }
        if (fsetxattr(file.get(), name, value->data(), value->size(), 0) != 0)
            return errno;
    }
    return 0;
}

bool can_replace_input(const std::string& input, const std::string& output) {
    struct stat in {};
    struct stat out {};
    if (stat(input.c_str(), &in) != 0 || lstat(output.c_str(), &out) != 0)
        return false;
    // An empty result, or one that is the input under another name, must not count as a
    // replacement, since the video could be lost with the input.
    return S_ISREG(out.st_mode) && out.st_size > 0 && !same_file(in, out);
}

}  // namespace klipsa
