/*
 * Puts a tmpfs of limited size over a folder, on a thread with its own mount namespace, so that
 * work can meet a full disk. The first failing step ends the setup, and its text reaches the
 * caller after the join.
 */
#include "small_disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace klipsa::testing_support {
namespace {

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Mount and remount share this text: 4096 gives "size=4096,mode=0755", and the kernel rounds the
// size up to whole pages.
std::string size_option(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }

}  // namespace

std::string with_small_disk(const std::string& folder, uint64_t bytes, const std::function<void()>& work) {
    if (geteuid() != 0)
        return "needs root to mount a tmpfs";
    std::string problem;
    std::thread([&] {
        if (unshare(CLONE_NEWNS) != 0)
            problem = failed("unshare of the mount namespace");
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            problem = failed("making the mounts private");
        else if (mount("klipsa-small", folder.c_str(), "tmpfs", 0, size_option(bytes).c_str()) != 0)
            problem = failed("mounting a tmpfs");
        if (problem.empty())
            work();
    }).join();
    return problem;
}

std::string resize_small_disk(const std::string& folder, uint64_t bytes) {
    // A remount keeps the files; the kernel refuses a size below what they already take.
    if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, size_option(bytes).c_str()) != 0)
        return failed("resizing the tmpfs");
    return {};
}

}  // namespace klipsa::testing_support
