/*
 * Puts whole files in place through a temporary sibling: write_temporary fills and syncs it, then
 * replace_file renames it over the target, while create_file gives it the name without replacing
 * anything. After success the folder is synced too. write_all carries in-memory contents and
 * copy_contents alike, at explicit offsets, so the written descriptor's own position plays no
 * part. Errors come back as errno values, after the temporary file is unlinked.
 */
#include "files/durable_file.h"

#include "system/handles.h"
#include "system/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace klipsa {
namespace {

// The temporary file is durable and closed when this gives 0; else it is gone.
int write_temporary(const std::string& temp_template, std::string& temp, const contents_writer& contents,
                    const std::string& mode_from) {
    // mkostemp overwrites the X's in place, so `temp` ends up holding the name that the caller
    // must rename or unlink.
    temp = temp_template;
    unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    struct stat old {};
    // stat follows a link, so the mode comes from the file it points to. With nothing to copy
    // from, mkostemp's 0600 stays.
    if (!mode_from.empty() && stat(mode_from.c_str(), &old) == 0)
        fchmod(fd.get(), old.st_mode & 07777);
    int error = contents(fd.get());
    // Must come before the caller's rename, or a crash could leave the target's name on contents
    // that never reached the disk.
    if (!error && fsync(fd.get()) != 0)
        error = errno;
    // The close runs even after an earlier error, but its errno counts only when there was none.
    if (!fd.close() && !error)
        error = errno;
    if (error)
        unlink(temp.c_str());
    return error;
}

// Makes the rename itself last through a crash; the file is in place either way.
void sync_folder_of(const std::string& path) {
    const unique_fd folder(open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        fsync(folder.get());
}

contents_writer writing(std::string_view contents) {
    // Captures the view, not the bytes, so they must outlive the writer; both users finish with it
    // before they return.
    return [contents](int fd) { return write_all(fd, 0, contents.data(), contents.size()); };
}

}  // namespace

int write_all(int fd, uint64_t offset, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A short write goes on where it stopped: 4 of 10 bytes taken at offset 0 leave 6 to write
        // at offset 4.
        data += wrote;
        size -= static_cast<size_t>(wrote);
        offset += static_cast<uint64_t>(wrote);
    }
    return 0;
}

int replace_file(const std::string& target, const contents_writer& contents) {
    std::string temp;
    if (const int error = write_temporary(target + ".XXXXXX", temp, contents, target))
        return error;
    if (rename(temp.c_str(), target.c_str()) != 0) {
        // Kept before unlink, which may change errno.
        const int error = errno;
        unlink(temp.c_str());
        return error;
    }
    sync_folder_of(target);
    return 0;
}

int replace_file(const std::string& target, std::string_view contents) {
    return replace_file(target, writing(contents));
}

int create_file(const std::string& target, std::string_view contents) {
    std::string temp;
    if (const int error = write_temporary(target + ".XXXXXX", temp, writing(contents), ""))
        return error;
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder_of(target);
        return 0;
    }
    int error = errno;
    // Some file systems cannot rename so; a hard link refuses an existing name just as well.
    if (error == EINVAL)
        error = link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
    // After a successful link the file has two names and this drops the temporary one; after a
    // failure it removes the file itself.
    unlink(temp.c_str());
    if (!error)
        sync_folder_of(target);
    return error;
}

file_place what_is_at(const std::string& path, std::string& real, int& error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        error = errno;
        return error == ENOENT ? file_place::missing : file_place::unknown;
    }
    real = path;
    if (S_ISREG(st.st_mode))
        return file_place::regular;
    // This stat refills `st` with what the link leads to; a link to nothing fails here and counts
    // as other.
    if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return file_place::other;
    const malloc_ptr<char> target(realpath(path.c_str(), nullptr));
    if (!target)
        return file_place::other;
    real = target.get();
    return file_place::regular;
}

int copy_contents(int source, int fd) {
    char buffer[65536];
    uint64_t offset = 0;
    for (;;) {
        const ssize_t got = read(source, buffer, sizeof buffer);
        if (got == 0)
            return 0;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (const int error = write_all(fd, offset, buffer, static_cast<size_t>(got)))
            return error;
        offset += static_cast<uint64_t>(got);
    }
}

}  // namespace klipsa
