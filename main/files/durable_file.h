#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace klipsa {

// All `size` bytes of `data` at `offset`; 0, or the errno of the write that failed.
int write_all(int fd, uint64_t offset, const char* data, size_t size);

// Writes the new contents into the descriptor of a fresh file from offset 0; 0 or an errno.
using contents_writer = std::function<int(int fd)>;

// Readers see the old contents or the new ones, never a part: the new ones go into a temporary file beside
// `target`, made durable, which a rename then puts in its place. A link at `target` is replaced, not
// followed; the mode of what was there is kept. 0 or an errno.
int replace_file(const std::string& target, const contents_writer& contents);
int replace_file(const std::string& target, std::string_view contents);

// As replace_file, but only where nothing is at `target`: EEXIST when anything is, even if it came
// meanwhile.
int create_file(const std::string& target, std::string_view contents);

// Copies the rest of `source` into `fd`; 0 or an errno.
int copy_contents(int source, int fd);

// What stands at a name that we keep a file of our own under.
enum class file_place {
    missing,  // nothing: lstat says ENOENT
    regular,  // a regular file, or a link to one
    other,    // a folder, device, FIFO, socket, a link to one of them or to nothing; never written to
    unknown,  // lstat failed otherwise (errno kept)
};

// What is at `path`; for a regular file, `real` is where its contents are (a link's target, as a dotfile
// kept elsewhere stays a link), and `error` holds the errno when unknown.
file_place what_is_at(const std::string& path, std::string& real, int& error);

}  // namespace klipsa
