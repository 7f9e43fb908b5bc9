#include "stream/stream_parts.h"

#include "failure/failure.h"
#include "files/file_names.h"
#include "stream/stream_download.h"
#include "system/paths.h"
#include "text/translation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace klipsa::stream_parts {

std::string part_name(const std::string& stem, size_t track) {
    return suffixed_path(stem, track == 0 ? ".stream.part" : ".audio.stream.part");
}

unique_fd open_part(const std::string& path, bool fresh) {
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        throw failed_step({failure_kind::cannot_create, errno, 0, path});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        throw failed_step({failure_kind::cannot_create, EEXIST, 0, path});
    if (fresh && ::ftruncate(fd.get(), 0) != 0)
        throw failed_step({failure_kind::cannot_write, errno, 0, path});
    return fd;
}

std::string first_bytes_of(int fd) {
    char bytes[16];
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : std::string();
}

container container_of(const std::string& first) {
    if (!first.empty() && first[0] == '\x47')
        return container::ts;
    if (first.compare(0, 3, "ID3") == 0 ||
        (first.size() >= 2 && static_cast<unsigned char>(first[0]) == 0xFF && (first[1] & 0xF0) == 0xF0))
        return container::aac;
    return container::mp4;
}

const char* extension_of(container kind) {
    return kind == container::ts ? ".ts" : kind == container::aac ? ".aac" : ".mp4";
}

int sync_folder(const std::string& path) {
    const unique_fd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && ::fsync(folder.get()) == 0 ? 0 : errno;
}

}  // namespace klipsa::stream_parts

namespace klipsa {

std::string stream_notice_words(stream_notice notice, const std::vector<std::string>& outputs) {
    switch (notice) {
    case stream_notice::parts_kept:
        return _("ffmpeg could not join the stream's parts without re-encoding; they are kept as they came");
    case stream_notice::two_files:
        if (outputs.size() < 2)
            break;
        return fill(_("ffmpeg is not installed, so the video and its sound are kept as two files: %(video)s and "
                      "%(audio)s"),
                    {{"video", outputs[0]}, {"audio", outputs[1]}});
    case stream_notice::none:
        break;
    }
    return {};
}

}  // namespace klipsa
