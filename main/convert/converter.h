#pragma once

#include "work/polled_worker.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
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
// state() is finished only when succeeded() holds.
// request_stop() sends the program SIGTERM, and SIGKILL when it is still
// there after `kill_after`. After a stop or a failure the output file is
// removed when this run made it (it was not there before the start, and the
// name still holds the file that appeared); the input is kept. The program
// reads /dev/null as its standard input.
class convert : public polled_worker {
public:
    convert(std::string input, std::string filename_extension, std::string command);
    ~convert();

    void run() override;

    // True only when the program exited with 0 and the output file exists.
    // Read after poll_status() has left -1.
    bool succeeded() const;

    const std::string input;
    const std::string filename_extension;
    const std::string command;
    std::string output;

    // The words of why(): why it could not be started, or how it ended badly;
    // read after poll_status() has left -1.
    std::string failure() const { return failure_words(why()); }

    // Published by the release store of `status`:
    int exit_code = -1;  // the program's exit code; -1 if it did not exit normally or never ran
    bool output_exists = false;

    static constexpr std::chrono::seconds kill_after{5};

    // Which file a name holds.
    struct node {
        dev_t device;
        ino_t inode;
        bool operator==(const node& other) const { return device == other.device && inode == other.inode; }
    };

private:
    bool wait_for(pid_t child, int from_child, int& wait_status);
    void note_output();
    void remove_own_output();

    bool output_was_there_ = true;
    std::optional<node> output_made_;
};

}  // namespace klipsa
