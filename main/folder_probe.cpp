#include "configuration.h"
#include "file_names.h"
#include "handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klipsa {

bool folder_is_writable(const std::string& folder) {
    if (folder.empty())
        return false;
    const std::string probe = joined_path(folder, "klipsa_test.testfile");
    struct stat st {};
    const bool existed = stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Non-blocking, so that a FIFO of that name cannot keep the probe waiting for a reader.
    if (!unique_fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666)))
        return false;
    if (!existed)
        unlink(probe.c_str());
    return true;
}

}  // namespace klipsa
