/*
 * Reads a small file into memory and says in `end` how that went. The result starts out as failed,
 * so the error paths only fill in errno; the limit is applied to the reported size first and then
 * to the bytes that really arrive.
 */
#include "files/whole_file.h"

#include "system/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace klipsa {

whole_file read_whole_file(const std::string& path, uint64_t most) {
    whole_file out;
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        out.error = errno;
        return out;
    }
    // Opening a folder read-only succeeds, so it has to be told apart here.
    if (S_ISDIR(st.st_mode)) {
        out.error = EISDIR;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.end = whole_file_end::not_regular;
        return out;
    }
    // A file that grows while it is read is judged by what it gave.
    if (static_cast<uint64_t>(st.st_size) > most) {
        out.end = whole_file_end::too_large;
        return out;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            out.error = errno;
            out.text.clear();
            return out;
        }
        // Checked before appending, so the text never exceeds `most`; a file of exactly `most`
        // bytes is still accepted.
        if (out.text.size() + static_cast<uint64_t>(got) > most) {
            out.end = whole_file_end::too_large;
            out.text.clear();
            return out;
        }
        out.text.append(buffer, static_cast<size_t>(got));
    }
    out.end = whole_file_end::read;
    return out;
}

}  // namespace klipsa
