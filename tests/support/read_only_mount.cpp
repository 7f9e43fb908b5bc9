/*
 * Turns a folder read-only in two mount calls, made on a short-lived thread whose own mount
 * namespace hides them from the other threads. Errors come back as text, and the work runs when
 * that text is empty.
 */
#include "read_only_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace klipsa::testing_support {
namespace {

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string mount_read_only(const std::string& folder) {
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed("bind-mounting the folder");
    // A bind mount takes no notice of MS_RDONLY when it is made, so the flag needs this second
    // call.
    if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // Read before umount2, which may overwrite errno.
        const std::string problem = failed("remounting the folder read-only");
        umount2(folder.c_str(), MNT_DETACH);
        return problem;
    }
    return {};
}

std::string with_read_only_folder(const std::string& folder, const std::function<void()>& work) {
    if (geteuid() != 0)
        return "needs root for a read-only bind mount";
    std::string problem;
    std::thread([&] {
        if (unshare(CLONE_NEWNS) != 0)
            problem = failed("unshare of the mount namespace");
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            problem = failed("making the mounts private");
        else
            problem = mount_read_only(folder);
        if (problem.empty())
            work();
    }).join();
    return problem;
}

}  // namespace klipsa::testing_support
