#pragma once

#include "http/time_limits.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace klipsa::testing_support {

// Under a sanitizer the in-process server can need about a long link's round trip (7 to 10 ms) for a first answer,
// so the engine takes loopback for a far link: always under the thread sanitizer, at times under the address
// sanitizer on a loaded machine of two cores, as CI's is.
constexpr bool under_sanitizer =
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Polls `done` until it holds or `budget` runs out; returns whether it held.
// Keeps a hanging worker from hanging the test run.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds budget,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// A fresh folder under the system's temporary folder, removed with its contents.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for its lifetime and then puts it back.
class working_directory {
public:
    explicit working_directory(const std::string& folder);
    ~working_directory();
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

private:
    std::string earlier_;
};

// LC_NUMERIC set to German (a "," before the fraction) for its lifetime, as the window's setlocale sets it for a
// German user; then back to "C".
class german_numbers {
public:
    german_numbers();
    ~german_numbers();
    german_numbers(const german_numbers&) = delete;
    german_numbers& operator=(const german_numbers&) = delete;
    // Empty when the locale took, else why not.
    const std::string& problem() const { return problem_; }

private:
    std::string problem_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// The names in a folder without "." and "..", sorted; none when it cannot be read.
std::vector<std::string> folder_entries(const std::string& folder);

// What `action` printed to standard output.
std::string printed(const std::function<void()>& action);

// Limits short enough that a silent or stalling server ends a test soon.
time_limits quick_limits();

}  // namespace klipsa::testing_support

namespace klipsa::testing_support {

struct process_result {
    int exit_code = -1;  // -1 when it had to be killed or did not exit normally
    bool timed_out = false;
    std::string out;     // standard output
    std::string err;     // standard error
};

struct process_extras {
    // Called about every 20 ms while the program runs, with its process id.
    std::function<void(pid_t)> meanwhile;
    // Standard error is a pseudo-terminal instead of a pipe.
    bool error_on_terminal = false;
    // The width that terminal tells; 0 leaves it as it comes (no size).
    unsigned short terminal_columns = 0;
    // Standard input: a pipe that holds this (under 64 KiB) and then ends; /dev/null without it.
    std::optional<std::string> input;
};

// Runs a real program with standard output and standard error captured, in
// `cwd`, with `env` as the whole environment. Kills it when `budget` runs out.
process_result run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd, std::chrono::milliseconds budget,
                           const process_extras& extras = {});

}  // namespace klipsa::testing_support
