#pragma once

#include <cstdint>
#include <string>

namespace klipsa {

// What made a download fail, as a value: the words for it are made where it is shown.
enum class failure_kind {
    none,
    stopped,            // asked to stop
    connect,            // no connection to the server; code: the libcurl code
    host,               // the host name is not known; code: the libcurl code
    network,            // another fault of the transfer; code: the libcurl code
    http_status,        // code: the HTTP status of an error
    unexpected_status,  // code: an HTTP status that is neither the file nor an error
    missing_length,     // the answer tells no valid length
    cut_short,          // the body ended early: `got` of `total` bytes
    changed_file,       // the file keeps changing on the server
    write,              // code: the errno; detail: the file
    rename,             // code: the errno; detail: the target
    other,              // detail: the text as it stands
};

struct failure_value {
    failure_kind what = failure_kind::none;
    long code = 0;
    // The file concerned, or for the network and other faults their own text.
    std::string detail{};
    uint64_t got = 0;
    uint64_t total = 0;
};

// The user's words for a failure, in the user's language.
std::string failure_text(const failure_value& failed);

}  // namespace klipsa
