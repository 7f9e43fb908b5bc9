#pragma once

#include "worker_thread.h"

#include <atomic>
#include <string>
#include <vector>

namespace klipsa {

// The converted file's path: the last four characters of `input`, when they
// are any one character and "flv", replaced by `extension`; else `input`.
std::string converted_name(const std::string& input, const std::string& extension);

// The template split at white space, then "%i" and "%o" replaced in each word.
std::vector<std::string> converter_arguments(const std::string& command, const std::string& input,
                                             const std::string& output);

// Runs the user's converter template on a downloaded file, on a thread of
// its own. `status` is -1 while it runs, 0 when the program has ended and 1
// when it could not be started; it is stored last, with release order.
class convert {
public:
    convert(std::string input, std::string filename_extension, std::string command);
    ~convert();
    convert(const convert&) = delete;
    convert& operator=(const convert&) = delete;

    void start();
    void run();
    int poll_status() const { return status.load(std::memory_order_acquire); }

    // True only when the program exited with 0 and the output file exists.
    // Read after poll_status() has left -1.
    bool succeeded() const;

    const std::string input;
    const std::string filename_extension;
    const std::string command;
    std::string output;
    std::atomic<int> status{-1};

    // Why it could not be started, or how it ended badly; read after poll_status() has left -1.
    const std::string& failure() const { return failure_; }

    // Published by the release store of `status`:
    int exit_code = -1;  // the program's exit code; -1 if it did not exit normally or never ran
    bool output_exists = false;

private:
    std::string failure_;
    worker_thread thread_;
};

}  // namespace klipsa
