// The list reader on arbitrary file contents, by both rules: the window's entries are the lines as they
// stand, the terminal's are trimmed addresses with no comment among them, and neither is ever longer than
// a line may be.
#include "files/address_list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace klipsa;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

address_list list_of(std::string_view text, list_rules rules) {
    unique_fd fd(memfd_create("list", MFD_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd.get(), 0, SEEK_SET) != 0)
        std::abort();
    return address_list(std::move(fd), rules);
}

}  // namespace

// The first byte repeats the rest up to four times, so that lines past the bound and reads across the
// reader's chunks are reached with inputs no longer than libFuzzer's own bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string repeated;
    for (int i = 0; i <= data[0] % 4; ++i)
        repeated += piece;
    const std::string_view text(repeated);
    std::string entry;

    address_list window = list_of(text, list_rules::every_line);
    std::string joined;
    size_t lines = 0;
    while (window.next(entry)) {
        if (entry.size() > longest_list_line || entry.find('\n') != std::string::npos)
            std::abort();
        joined += entry + '\n';
        ++lines;
    }
    // Read to the end, the lines put back together are the file, but for the last line break.
    if (window.problem().empty()) {
        const std::string whole = !text.empty() && text.back() != '\n' ? std::string(text) + '\n' : std::string(text);
        if (joined != whole)
            std::abort();
    } else if (text.substr(0, joined.size()) != joined) {
        std::abort();
    }

    address_list terminal = list_of(text, list_rules::addresses_only);
    size_t addresses = 0;
    while (terminal.next(entry)) {
        if (entry.empty() || entry.front() == '#' || is_blank(entry.front()) || is_blank(entry.back()) ||
            entry.find('\n') != std::string::npos)
            std::abort();
        ++addresses;
    }
    if (addresses > lines || terminal.problem() != window.problem())
        std::abort();
    return 0;
}
