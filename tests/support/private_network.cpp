/*
 * Isolates code from the machine's network through Linux namespaces. One entry point moves the
 * caller for good and then builds up a loopback device and a hosts file; the other uses a
 * short-lived thread, so the caller's own namespace stays as it was. Steps report failure as text,
 * and an empty string means success.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace klipsa::testing_support {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

std::string loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed("socket for the loopback device");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        problem = failed("reading the loopback flags");
    } else {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            problem = failed("bringing the loopback device up");
    }
    close(fd);
    return problem;
}

}  // namespace

std::string enter_private_network(const std::vector<std::string>& host_names) {
    if (geteuid() != 0)
        return "needs root to make a private network namespace";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return failed("unshare of the network and mount namespaces");
    // Without this, a mount tree shared with the parent namespace would pass the bind mount below
    // on to the host's /etc/hosts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private");
    char hosts_path[] = "/tmp/klipsa-hosts-XXXXXX";
    const int fd = mkstemp(hosts_path);
    if (fd < 0)
        return failed("writing a hosts file");
    close(fd);
    {
        std::ofstream hosts(hosts_path);
        hosts << "127.0.0.1 localhost\n";
        for (const std::string& name : host_names)
            hosts << "127.0.0.1 " << name << "\n";
    }
    const int bound = mount(hosts_path, "/etc/hosts", nullptr, MS_BIND, nullptr);
    // The bind mount keeps the file alive; its name is no longer needed.
    unlink(hosts_path);
    if (bound != 0)
        return failed("bind-mounting the hosts file");
    return loopback_up();
}

std::string without_network(const std::function<void()>& work) {
    std::string problem;
    // unshare moves only the calling thread, and join() ensures `problem` is written before it is
    // read.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0)
            problem = failed("unshare of the network namespace");
        else
            work();
    }).join();
    return problem;
}

}  // namespace klipsa::testing_support
