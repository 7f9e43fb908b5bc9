#include "system/paths.h"

#include "system/handles.h"

#include <unistd.h>

namespace klipsa {

std::string joined_path(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string current_directory() {
    const malloc_ptr<char> cwd(getcwd(nullptr, 0));
    return cwd ? std::string(cwd.get()) : std::string();
}

std::string absolute_path(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    const std::string here = current_directory();
    return here.empty() ? path : joined_path(here, path);
}

}  // namespace klipsa
