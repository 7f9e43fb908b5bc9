#include "stream/remux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace klipsa {

std::string find_ffmpeg() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= folders.size()) {
        const size_t colon = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, colon - at);
        at = colon + 1;
        if (folder.empty())
            continue;
        std::string candidate = folder + "/ffmpeg";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

namespace {

// The fd ffmpeg reads a piped track from.
constexpr int track_fd = 3;

// Starts ffmpeg with `args` (its own path first), standard input and output on /dev/null, and `track`, where
// given, as its fd 3; returns its pid, or -1.
pid_t spawn_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args, int track = -1) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (track >= 0)
        posix_spawn_file_actions_adddup2(&actions, track, track_fd);
    pid_t child = 0;
    const int error = posix_spawn(&child, ffmpeg.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : -1;
}

}  // namespace

bool remux(const std::string& ffmpeg, const std::vector<std::string>& inputs, const std::string& output,
           const std::string& format, const std::atomic<bool>& stop) {
    std::vector<std::string> args = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"};
    for (const std::string& input : inputs) {
        args.push_back("-i");
        args.push_back(input);
    }
    if (inputs.size() > 1) {
        args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
    } else {
        // Timed metadata and other data streams of MPEG-TS have no place in MP4.
        args.insert(args.end(), {"-map", "0:v?", "-map", "0:a?"});
    }
    args.insert(args.end(), {"-c", "copy", "-f", format, output});
    const pid_t child = spawn_ffmpeg(ffmpeg, std::move(args));
    if (child < 0)
        return false;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return false;
        if (stop.load(std::memory_order_acquire)) {
            ::kill(child, SIGTERM);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Bytes read from the part file and handed on at a time.
constexpr size_t feed_chunk = 64u << 10;
// What the socket may hold before ffmpeg takes it.
constexpr int socket_buffer = 1 << 20;

}  // namespace

piped_remux::piped_remux(std::string ffmpeg, std::string output)
    : ffmpeg_(std::move(ffmpeg)),
      output_(std::move(output)) {}

piped_remux::~piped_remux() { give_up(); }

void piped_remux::give_up() {
    given_up_ = true;
    socket_.reset();
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
        ::unlink(output_.c_str());  // what it wrote, if anything
    }
}

void piped_remux::feed(int part, uint64_t written) {
    if (given_up_ || written <= fed_)
        return;
    if (child_ < 0) {
        // Each MPEG-TS packet starts with its sync byte; anything else is left to the remux at the end.
        char first = 0;
        if (::pread(part, &first, 1, 0) != 1 || first != '\x47') {
            give_up();
            return;
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            give_up();
            return;
        }
        socket_.reset(ends[0]);
        const unique_fd theirs(ends[1]);
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
        std::vector<std::string> args = {ffmpeg_,  "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                                         "mpegts", "-i",       "pipe:3",       "-map",      "0:v?",  "-map",
                                         "0:a?",   "-c",       "copy",         "-f",        "mp4",   output_};
        const pid_t child = spawn_ffmpeg(ffmpeg_, std::move(args), theirs.get());
        if (child < 0) {
            give_up();
            return;
        }
        child_ = child;
    }
    char chunk[feed_chunk];
    while (fed_ < written) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(feed_chunk, written - fed_));
        const ssize_t got = ::pread(part, chunk, size, static_cast<off_t>(fed_));
        if (got <= 0) {
            give_up();
            return;
        }
        const ssize_t sent = ::send(socket_.get(), chunk, static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            give_up();  // ffmpeg has ended
            return;
        }
        fed_ += static_cast<uint64_t>(sent);
        if (sent < got)
            return;
    }
}

int piped_remux::waits_on(uint64_t written) const {
    return !given_up_ && child_ > 0 && fed_ < written ? socket_.get() : -1;
}

bool piped_remux::finish(int part, uint64_t written, const std::atomic<bool>& stop) {
    while (!given_up_ && fed_ < written) {
        if (stop.load(std::memory_order_acquire)) {
            give_up();
            return false;
        }
        feed(part, written);
        if (const int fd = waits_on(written); fd >= 0) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, 100);
        }
    }
    if (given_up_ || child_ < 0)
        return false;
    socket_.reset();  // the end of the track
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child_, &status, WNOHANG);
        if (done == child_)
            break;
        if (done < 0 && errno != EINTR) {
            child_ = -1;
            given_up_ = true;
            return false;
        }
        if (stop.load(std::memory_order_acquire)) {
            give_up();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace klipsa
