/*
 * Turns a list file or standard input into address strings. The whole input is read into memory
 * first and then cut at each "\n". The caller's vector changes only after the read has succeeded,
 * so a list that fails halfway adds nothing.
 */
#include "address_list.h"

#include "system/handles.h"
#include "system/system_error_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace klipsa {
namespace {

// All of it up to the end, or false with errno set.
bool read_to_end(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0)
            return true;
        // A read broken off by a signal gives -1 with EINTR: it appends nothing and the loop reads
        // again.
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

std::vector<std::string> list_entries(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        entries.emplace_back(text.substr(0, end));
        // "a\n\nb" gives "a", "" and "b"; "a\n" gives "a" alone, since nothing is left after its
        // "\n".
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return entries;
}

bool read_address_list(const std::string& path, std::vector<std::string>& into, std::string& problem) {
    // Stays empty for "-", so standard input is read without being owned or closed here.
    unique_fd opened;
    if (path != "-") {
        opened.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened) {
            problem = error_text(errno);
            return false;
        }
    }
    std::string text;
    if (!read_to_end(opened ? opened.get() : STDIN_FILENO, text)) {
        problem = error_text(errno);
        return false;
    }
    const std::vector<std::string> entries = list_entries(text);
    into.insert(into.end(), entries.begin(), entries.end());
    return true;
}

}  // namespace klipsa
