#include "files/folder_probe.h"
#include "system/paths.h"

#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

namespace klipsa {

bool folder_is_writable(const std::string& folder) {
    if (folder.empty())
        return false;
    // A fresh name that mkostemp makes with O_EXCL: no file or link already in the folder is touched.
    std::string probe = joined_path(folder, "klipsa_test.XXXXXX");
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

}  // namespace klipsa
