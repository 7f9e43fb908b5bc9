/*
 * Decides by the page recorded in an extended attribute whether a name may be reused.
 * free_video_name and free_stream_stem only look, so their answer can be outdated by the time it
 * is used; move_onto_free_name tries the rename itself and compares pages when the name is taken.
 * These searches start with the plain name and go on with numbered_name from 2 up to most_numbers.
 * record_origin_at writes the attribute that page_recorded_at reads.
 */
#include "files/file_origin.h"

#include "files/file_names.h"
#include "system/handles.h"
#include "system/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

// A file system that cannot refuse to replace is looked at first, which leaves only a short race.
int rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    struct stat st {};
    // lstat, so that a link to nothing also counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
        // ERANGE means the value outgrew the buffer: ask for its length and read again, as often
        // as it grows in between.
        if (errno != ERANGE)
            break;
        const ssize_t needed = lgetxattr(path.c_str(), referrer_attribute, nullptr, 0);
        if (needed < 0)
            break;
        // A size of 0 would make the next call report a length without reading, so the extra byte
        // keeps it a real read even if the value has become empty meanwhile.
        value.resize(static_cast<size_t>(needed) + 1);
    }
    // errno is still that of the failed lgetxattr. ENODATA means the name exists without the
    // attribute; whatever else went wrong counts as unsupported, which takes() refuses.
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
    // A dot at the very start begins no extension: ".flv" becomes ".flv (2)".
    const std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 8 ? name.substr(dot) : "";
    const std::string mark = " (" + std::to_string(number) + ")";
    size_t keep = name.size() - extension.size();
    if (keep + mark.size() + extension.size() > longest_file_name) {
        // A 255-byte name ending in ".flv" with number 2 keeps 255 - 4 - 4 = 247 bytes of its
        // stem; the loop then steps back to the start of a character.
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
        // The plain name is returned here although it was refused, so a caller cannot take the
        // result as proof that the name is free.
        if (number == most_numbers)
            return name;
    }
}

std::string free_stream_stem(const std::string& folder, const std::string& stem,
                             const std::vector<std::string>& endings, const std::string& page) {
    for (int number = 1;; ++number) {
        // Numbered as a name with an ending, so a dot in the title stays where it is.
        std::string candidate = number == 1 ? stem : numbered_name(stem + ".mp4", number);
        // Drops the ".mp4" again. For "Mr. X" this gives "Mr. X (2)"; numbered without it, ". X"
        // would pass for an extension and give "Mr (2). X".
        if (number > 1)
            candidate.resize(candidate.size() - 4);
        bool free = true;
        // One stem must suit every ending, since any of them may be the result; after the first
        // refusal the remaining names are not looked up.
        for (const std::string& ending : endings)
            free = free && takes(page_recorded_at(joined_path(folder, candidate + ending)), page);
        if (free)
            return candidate;
        if (number == most_numbers)
            return stem;
    }
}

int record_origin_at(const std::string& path, const std::string& link, const std::string& page) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno;
    // The link goes first. If the page then fails, a file that had no page before still reads as
    // unknown and so is not taken for this page's.
    if (::fsetxattr(fd.get(), origin_attribute, link.data(), link.size(), 0) != 0 ||
        ::fsetxattr(fd.get(), referrer_attribute, page.data(), page.size(), 0) != 0)
        return errno;
    return 0;
}

int move_onto_free_name(const std::string& from, std::string& target, const std::string& page) {
    const std::string folder = folder_of(target);
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int number = 1; number <= most_numbers; ++number) {
        // A target without a slash keeps its numbered names bare too, instead of gaining a folder.
        const std::string candidate = number == 1                  ? target
                                      : slash == std::string::npos ? numbered_name(name, number)
                                                                   : joined_path(folder, numbered_name(name, number));
        const int error = rename_without_replacing(from, candidate);
        // Only EEXIST leads to another look or number; any other error ends the search with
        // `target` unchanged.
        if (error == 0 || error != EEXIST) {
            if (error == 0)
                target = candidate;
            return error;
        }
        // Read after the rename was refused, so it describes what took the name. If that has
        // vanished again, it reads as no_file and the next number is tried.
        const recorded_page there = page_recorded_at(candidate);
        if (there.kind == recorded_page::known && there.page == page) {
            // A plain rename, as replacing this page's earlier file is intended here.
            if (::rename(from.c_str(), candidate.c_str()) != 0)
                return errno;
            target = candidate;
            return 0;
        }
    }
    // `from` still has its old name and `target` its old value, so the caller can keep the
    // finished file and try later.
    return EEXIST;
}

}  // namespace klipsa
