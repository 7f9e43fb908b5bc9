/*
 * Builds the version text and scans arguments in order, so a "--version" after "--" does not count
 * as a request.
 */
#include "text/version.h"

#include "system/service_config.h"

namespace klipsa {

std::string version_line() { return std::string("klipsa ") + build::version; }

bool asks_for_version(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--")
            return false;
        if (arg == "--version")
            return true;
    }
    return false;
}

}  // namespace klipsa
