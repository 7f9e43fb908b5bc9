#pragma once

#include "files/converted_file.h"
#include "work/polled_worker.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace klipsa {

// The template split at white space, then "%i", "%o" and "%t" (the title)
// replaced in each word, in one pass.
std::vector<std::string> converter_arguments(const std::string& command, const std::string& input,
                                             const std::string& output, const std::string& title = {});

// Runs the user's converter template on a downloaded file, on a thread of
// its own. `status` is -1 while it runs, 0 when the program has ended and 1
// when it could not be started; it is stored last, with release order.
// state() is finished only when succeeded() holds.
// The output is converted_name() of the input, or a free name beside it
// (conversion_target): an earlier output of the same video is removed
// first, so that a program that never overwrites still replaces it, and a
// file of another origin is never touched. A finished output carries the
// input's origin (copy_origin).
// request_stop() sends the program SIGTERM, and SIGKILL when it is still
// there after `kill_after`. After a stop or a failure the output file is
// removed when this run made it (it was not there before the start, and the
// name still holds the file that appeared); the input is kept. The program
// reads /dev/null as its standard input; what it writes on standard error
// is passed on to ours, and its last line is kept for why().
class convert : public polled_worker {
public:
    convert(std::string input, std::string filename_extension, std::string command, const std::string& title = {});
    ~convert();

    void run() override;

    // True only when the program exited with 0 and the output file exists.
    // Read after poll_status() has left -1.
    bool succeeded() const;

    const std::string input;
    const std::string filename_extension;
    const std::string command;
    // The video's title for "%t", its control bytes made "_".
    const std::string title;
    std::string output;

    // The words of why(): why it could not be started, or how it ended badly;
    // read after poll_status() has left -1.
    std::string failure() const { return failure_words(why()); }

    // Published by the release store of `status`:
    int exit_code = -1;  // the program's exit code; -1 if it did not exit normally or never ran
    bool output_exists = false;

    static constexpr std::chrono::seconds kill_after{5};
    // The longest last line of standard error that is kept, in bytes.
    static constexpr size_t longest_said = 300;

    // Which file a name holds.
    struct node {
        dev_t device;
        ino_t inode;
        bool operator==(const node& other) const { return device == other.device && inode == other.inode; }
    };

private:
    bool wait_for(pid_t child, int from_child, int errors_from_child, int& wait_status);
    void note_output();
    void remove_own_output();
    void pass_on_errors(const char* bytes, size_t count);
    std::string last_error_line() const;

    bool output_was_there_ = true;
    std::optional<node> output_made_;
    std::string error_tail_;  // the end of what the program wrote on standard error
};

}  // namespace klipsa
