/*
 * Takes entries out of a list file without loading it whole. next() searches `buffer_` for a line
 * break from `start_` on and calls read_more() while none is found, until the end or the line
 * limit. A failed read or a passed limit sets `problem_` and puts `fd_` at -1, so later calls to
 * next() return false at once.
 */
#include "files/address_list.h"

#include "system/system_error_text.h"
#include "text/text_utils.h"
#include "text/translation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace klipsa {
namespace {

// Opening a FIFO without a writer would block the window, and a device may never end: the window takes only a
// regular file. O_NONBLOCK changes nothing for the reads of one.
unique_fd open_for(const std::string& path, list_rules rules, std::string& problem) {
    const bool window = rules == list_rules::every_line;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | (window ? O_NONBLOCK : 0)));
    if (!fd) {
        problem = error_text(errno);
        return fd;
    }
    struct stat st {};
    if (window && fstat(fd.get(), &st) != 0) {
        // errno is turned into text before the reset, because closing the descriptor could change
        // it.
        problem = error_text(errno);
        fd.reset();
    } else if (window && !S_ISREG(st.st_mode)) {
        problem = _("not a regular file");
        fd.reset();
    }
    return fd;
}

}  // namespace

address_list::address_list(const std::string& path, list_rules rules) : rules_(rules) {
    // Standard input goes into `fd_` alone, so `owned_` never holds it and does not close it. By
    // the every_line rules "-" is an ordinary file name.
    if (rules == list_rules::addresses_only && path == "-") {
        fd_ = STDIN_FILENO;
        return;
    }
    owned_ = open_for(path, rules, problem_);
    fd_ = owned_.get();
}

// Works because `owned_` is declared before `fd_` and so is initialized first: `fd_` reads the
// descriptor after it has moved in.
address_list::address_list(unique_fd fd, list_rules rules) : owned_(std::move(fd)), fd_(owned_.get()), rules_(rules) {}

bool address_list::next(std::string& entry) {
    while (fd_ >= 0) {
        const size_t end = buffer_.find('\n', start_);
        // Reads on just while the unfinished line is within the limit. Once 65537 bytes wait
        // without a break, the length check below reports it.
        if (end == std::string::npos && !at_end_ && buffer_.size() - start_ <= longest_list_line) {
            if (!read_more())
                return false;
            continue;
        }
        // After the last break nothing is left, so "a\n" gives one entry and no empty second one,
        // while "a\nb" still gives "b".
        if (end == std::string::npos && start_ == buffer_.size())
            return false;
        const size_t stop = end == std::string::npos ? buffer_.size() : end;
        // Skipped blank and "#" lines are counted too, so the number in the message matches the
        // file.
        ++line_;
        if (stop - start_ > longest_list_line) {
            problem_ = fill(_("line %(line)s is longer than %(most)s bytes"),
                            {{"line", std::to_string(line_)}, {"most", std::to_string(longest_list_line)}});
            fd_ = -1;
            return false;
        }
        std::string_view line(buffer_.data() + start_, stop - start_);
        start_ = end == std::string::npos ? buffer_.size() : end + 1;
        if (rules_ == list_rules::addresses_only) {
            line = trimmed(line);
            if (line.empty() || line.front() == '#')
                continue;
        }
        entry.assign(line);
        return true;
    }
    return false;
}

// Called only when no whole line is left, so what is kept stays below a line's bound and one read.
bool address_list::read_more() {
    // Drops the lines already taken; `start_` must go back to 0 with them, as it is an offset into
    // the buffer.
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem_ = error_text(errno);
            fd_ = -1;
            return false;
        }
        if (got == 0) {
            // The end counts as success, so next() looks once more and can hand out a last line
            // without a break.
            at_end_ = true;
            return true;
        }
        bytes_read_ += static_cast<uint64_t>(got);
        // A list of exactly 16777216 bytes still passes. The every_line rules have no limit on the
        // whole, just on each line.
        if (rules_ == list_rules::addresses_only && bytes_read_ > largest_address_list) {
            problem_ = fill(_("it is larger than %(most)s bytes"), {{"most", std::to_string(largest_address_list)}});
            fd_ = -1;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }
}

bool read_address_list(const std::string& path, std::vector<std::string>& into, std::string& problem) {
    address_list list(path, list_rules::addresses_only);
    std::string entry;
    while (list.next(entry))
        into.push_back(entry);
    // Entries read before a fault stay in `into`, so a caller that gets false may find part of the
    // list there.
    problem = list.problem();
    return problem.empty();
}

}  // namespace klipsa
