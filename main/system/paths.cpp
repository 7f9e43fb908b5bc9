#include "system/paths.h"

#include "system/handles.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    const std::string here = current_directory();
    return here.empty() ? std::string(".") : here;
}

}  // namespace klipsa
