/*
 * Supplies tests with scoped fixtures, small file helpers and a runner for real programs. The
 * fixture classes change something in their constructor and reset it in their destructor; the
 * working directory and LC_NUMERIC belong to the whole process, so other threads see those changes
 * too. run_process connects pipes or a pseudo-terminal to the child, writes its input before the
 * start, gathers both outputs in one poll loop until they end or the budget is gone, and reaps the
 * child last. A failed setup there throws, while a timeout is told in the result.
 */
#include "test_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace klipsa::testing_support {

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, hence the writable,
    // zero-terminated copy below.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/klipsa-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path_ = buffer.data();
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

working_directory::working_directory(const std::string& folder) : earlier_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(folder);
}

working_directory::~working_directory() {
    std::error_code ignored;
    std::filesystem::current_path(earlier_, ignored);
}

german_numbers::german_numbers() {
    // A null result means the locale is not installed and LC_NUMERIC stays as it was.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        problem_ = "no de_DE.UTF-8 locale (tools/install-deps.sh generates it)";
    else if (std::string(std::localeconv()->decimal_point) != ",")
        problem_ = "de_DE.UTF-8 writes no \",\" before a fraction";
}

german_numbers::~german_numbers() { std::setlocale(LC_NUMERIC, "C"); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A missing file and an empty one both give an empty text.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as missing, and a folder counts as existing.
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code neither the constructor nor increment throws for a folder it cannot read;
    // the loop just ends.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string printed(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

time_limits quick_limits() {
    using namespace std::chrono_literals;
    time_limits limits;
    limits.connect = 2s;
    limits.stall = 1s;
    limits.exchange = 5s;
    return limits;
}

}  // namespace klipsa::testing_support

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace klipsa::testing_support {
namespace {

// The result points into `texts`, which must outlive it unchanged; the closing null is what the
// spawn call needs to find the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// A pseudo-terminal as a pair like a pipe's: [0] the side we read, [1] the program's.
bool open_terminal(int ends[2]) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        close(master);
        return false;
    }
    ends[0] = master;
    ends[1] = slave;
    return true;
}

process_result run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd, std::chrono::milliseconds budget, const process_extras& extras) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    // Both branches are true on failure: open_terminal returns false then, pipe2 a non-zero value.
    if (extras.error_on_terminal ? !open_terminal(err_pipe) : pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("no pipe");
    }
    if (extras.error_on_terminal && extras.terminal_columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = extras.terminal_columns;
        ioctl(err_pipe[0], TIOCSWINSZ, &size);
    }
    int in_pipe[2] = {-1, -1};
    if (extras.input) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        // The whole input is written before a reader exists, so it must fit the pipe's buffer.
        if (write(in_pipe[1], extras.input->data(), extras.input->size()) != static_cast<ssize_t>(extras.input->size()))
            throw std::runtime_error("input too long for a pipe");
        // With this end closed the program meets end of file after the input instead of waiting
        // for more.
        close(in_pipe[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, while the original descriptors close
    // when the program starts.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (extras.input)
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Done before the program is executed, so a relative argv[0] is looked up from `cwd`;
    // posix_spawn does not search PATH.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = env;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                                    pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copies of the writing ends, or the reads below would not see the
    // end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (extras.input)
        close(in_pipe[0]);
    process_result result;
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    pollfd watch[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[4096];
    // Ends when both streams have ended, not when the program exits: a grandchild that holds one
    // open keeps the loop going until the budget is spent.
    while (watch[0].fd >= 0 || watch[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // With 500 ms left, poll waits up to 20 ms if there is a `meanwhile` to call again, else
        // up to the full 500.
        const int wait_ms = extras.meanwhile ? std::min<int>(20, static_cast<int>(left.count())) : static_cast<int>(left.count());
        if (extras.meanwhile)
            extras.meanwhile(pid);
        if (poll(watch, 2, wait_ms) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (watch[i].fd < 0 || watch[i].revents == 0)
                continue;
            const ssize_t got = read(watch[i].fd, buffer, sizeof buffer);
            // A pipe reports its end with 0, a pseudo-terminal on Linux with -1 (EIO) once its
            // other side is closed.
            if (got <= 0) {
                close(watch[i].fd);
                watch[i].fd = -1;  // poll skips it from now on
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    for (const pollfd& end : watch)
        if (end.fd >= 0)
            close(end.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal keeps exit_code at -1.
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace klipsa::testing_support
