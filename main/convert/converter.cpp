#include "convert/converter.h"

#include "files/file_origin.h"
#include "system/handles.h"
#include "system/system_error_text.h"
#include "text/text_utils.h"
#include "text/translation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace klipsa {
namespace {

class spawn_actions {
public:
    spawn_actions() {
        if (posix_spawn_file_actions_init(&actions_) != 0)
            throw failed_step(failure_kind::converter_not_prepared);
    }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Each wait for the program lasts at most this long, so a stop request is seen soon.
constexpr int wait_step_milliseconds = 20;

// What of standard error is kept to find its last line in.
constexpr size_t error_tail_size = 4096;

// Reads what the program has written so far without waiting for more, giving
// it to `take`; false once nothing more can come.
bool drain_available(int fd, const std::function<void(const char*, size_t)>& take) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            if (take)
                take(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// "%i", "%o" and "%t" filled in one pass, so a path or a title that holds one stays as it is.
std::string filled_word(const std::string& word, const std::string& input, const std::string& output,
                        const std::string& title) {
    std::string out;
    for (size_t at = 0; at < word.size(); ++at) {
        const char next = at + 1 < word.size() ? word[at + 1] : '\0';
        if (word[at] == '%' && (next == 'i' || next == 'o' || next == 't')) {
            out += next == 'i' ? input : next == 'o' ? output : title;
            ++at;
        } else {
            out += word[at];
        }
    }
    return out;
}

std::optional<convert::node> node_at(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return convert::node{st.st_dev, st.st_ino};
}

// Nonblocking for us only: the program's end stays blocking.
void open_pipe(unique_fd& ours, unique_fd& theirs) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw failed_step({failure_kind::converter_pipe, errno});
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
    if (fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0)
        throw failed_step({failure_kind::converter_pipe, errno});
}

}  // namespace

std::vector<std::string> converter_arguments(const std::string& command, const std::string& input,
                                             const std::string& output, const std::string& title) {
    const char* blanks = " \t\n\r\f\v";
    std::vector<std::string> words;
    size_t start = command.find_first_not_of(blanks);
    while (start != std::string::npos) {
        const size_t end = command.find_first_of(blanks, start);
        const std::string word = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
        words.push_back(filled_word(word, input, output, title));
        start = end == std::string::npos ? end : command.find_first_not_of(blanks, end);
    }
    return words;
}

convert::convert(std::string input_path, std::string extension, std::string command_template,
                 const std::string& video_title)
    : input(std::move(input_path)),
      filename_extension(std::move(extension)),
      command(std::move(command_template)),
      title(replace_controls(video_title, '_')) {}

convert::~convert() { join(); }

bool convert::succeeded() const { return exit_code == 0 && output_exists; }

void convert::note_output() {
    if (!output_was_there_ && !output_made_)
        output_made_ = node_at(output);
}

// Only what this run saw appear: a file that was there before may be the user's only copy.
void convert::remove_own_output() {
    if (!output_was_there_ && output_made_ && node_at(output) == output_made_)
        unlink(output.c_str());
}

// Standard error goes where it would have gone; only its end is kept here.
void convert::pass_on_errors(const char* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        const ssize_t wrote = write(STDERR_FILENO, bytes + done, count - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    error_tail_.append(bytes, count);
    if (error_tail_.size() > error_tail_size)
        error_tail_.erase(0, error_tail_.size() - error_tail_size);
}

// The last line that holds more than blanks, as it can be shown; cut short when long.
std::string convert::last_error_line() const {
    std::string_view rest(error_tail_);
    while (!rest.empty()) {
        const size_t cut = rest.find_last_of("\r\n");
        const std::string_view line = trimmed(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
        if (!line.empty()) {
            size_t keep = std::min(line.size(), longest_said);
            while (keep > 0 && keep < line.size() && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
                --keep;
            return escape_controls(line.substr(0, keep));
        }
        if (cut == std::string_view::npos)
            break;
        rest = rest.substr(0, cut);
    }
    return "";
}

// Reaps the program, reading its output meanwhile, and ends it on a stop
// request. False, with errno set, when it cannot be waited for.
bool convert::wait_for(pid_t child, int from_child, int errors_from_child, int& wait_status) {
    pollfd streams[2] = {{from_child, POLLIN, 0}, {errors_from_child, POLLIN, 0}};
    const auto errors = [this](const char* bytes, size_t count) { pass_on_errors(bytes, count); };
    bool terminated = false;
    bool killed = false;
    std::chrono::steady_clock::time_point terminated_at;
    for (;;) {
        note_output();
        if (streams[0].fd >= 0 && !drain_available(streams[0].fd, {}))
            streams[0].fd = -1;
        if (streams[1].fd >= 0 && !drain_available(streams[1].fd, errors))
            streams[1].fd = -1;
        const pid_t waited = waitpid(child, &wait_status, WNOHANG);
        if (waited == child) {
            // What it wrote just before it ended; a child of its that holds the pipe open is not waited for.
            if (streams[1].fd >= 0)
                drain_available(streams[1].fd, errors);
            return true;
        }
        if (waited < 0 && errno != EINTR)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (!terminated && stop_requested()) {
            kill(child, SIGTERM);
            terminated = true;
            terminated_at = now;
            mark_stopped();
        } else if (terminated && !killed && now - terminated_at >= kill_after) {
            kill(child, SIGKILL);
            killed = true;
        }
        streams[0].revents = streams[1].revents = 0;
        poll(streams, 2, wait_step_milliseconds);
    }
}

void convert::run() {
    int outcome = 1;
    try {
        output = conversion_target(input, converted_name(input, filename_extension));
        std::vector<std::string> words = converter_arguments(command, input, output, title);
        if (words.empty())
            throw failed_step(failure_kind::converter_command_empty);

        unique_fd from_child;
        unique_fd to_parent;
        open_pipe(from_child, to_parent);
        unique_fd errors_from_child;
        unique_fd errors_to_parent;
        open_pipe(errors_from_child, errors_to_parent);
        spawn_actions actions;
        // dup2 clears close-on-exec on the copy, so only these two pipes reach the child.
        posix_spawn_file_actions_adddup2(actions.get(), to_parent.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), errors_to_parent.get(), STDERR_FILENO);
        // A program that asks (ffmpeg: "Overwrite? [y/N]") reads no and goes on; none waits for an answer.
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // conversion_target gives a name that holds a file only when it is this video's earlier output.
        if (node_at(output))
            unlink(output.c_str());
        output_was_there_ = node_at(output).has_value();

        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        const int spawned = posix_spawnp(&child, argv[0], actions.get(), nullptr, argv.data(), environ);
        to_parent.reset();
        errors_to_parent.reset();
        if (spawned != 0)
            throw failed_step({failure_kind::converter_not_started, spawned, 0, words[0]});

        int wait_status = 0;
        const bool waited = wait_for(child, from_child.get(), errors_from_child.get(), wait_status);
        const int wait_error = errno;
        from_child.reset();
        errors_from_child.reset();
        outcome = 0;
        if (!waited) {
            why_ = {failure_kind::converter_not_waited_for, wait_error, 0, words[0]};
        } else if (stopped()) {
            why_ = {failure_kind::converter_stopped, 0, 0, words[0]};
        } else if (WIFEXITED(wait_status)) {
            exit_code = WEXITSTATUS(wait_status);
            if (exit_code != 0)
                why_ = {failure_kind::converter_exit_code, 0, exit_code, words[0]};
        } else if (WIFSIGNALED(wait_status)) {
            why_ = {failure_kind::converter_signal, 0, WTERMSIG(wait_status), words[0]};
        }
        if (why_)
            why_.said = last_error_line();
        note_output();
        if (why_)
            remove_own_output();
        struct stat st {};
        output_exists = stat(output.c_str(), &st) == 0;
        if (!why_ && !output_exists)
            why_ = {failure_kind::no_converted_file, 0, 0, output};
        // Where the file system keeps no attributes the output simply has none.
        if (!why_)
            copy_origin(input, output);
    } catch (const failed_step& failure) {
        why_ = failure.why;
    } catch (const std::exception& error) {
        why_ = {failure_kind::described, 0, 0, error.what()};
    }
    finish(outcome, stopped() ? worker_state::stopped : why_ ? worker_state::failed : worker_state::finished);
}

}  // namespace klipsa
