#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace klipsa {

// What failed. The comment tells which fields of failure_value it uses.
enum class failure_kind {
    none,
    described,  // detail: words from a layer that makes its own; error: the errno when there was one
    // The resolver.
    youtube_data_line,
    youtube_code,
    youtube_title_line,
    youtube_title,
    other_site_link,
    other_site_title_line,
    not_downloadable,  // code: the HTTP status; detail: the reason phrase
    exchange,          // detail: what the HTTP client or the address parser said; code: the libcurl code and host
                       // the server, when the client failed
    unknown_resolver_error,
    // The media of the page itself.
    page_without_media,
    page_status,           // code: the HTTP status; detail: the reason phrase
    media_link_status,     // code: the HTTP status of the page's media link; detail: the reason phrase
    media_link_not_media,  // the page's media link answered with a web page or a picture
    tls_failure,           // host; detail: libcurl's words; code: the libcurl code
    redirect_refused,      // host: the server that sent it; detail: where it led
    too_many_redirects,    // host
    not_web_address,       // detail: the address
    stream_not_supported,  // detail: "HLS" or "DASH"
    // The download file.
    cannot_create,        // error; detail: the file
    folder_not_writable,  // error; detail: the folder
    cannot_write,         // error; detail: the file
    // The transfer.
    stopped,            // asked to stop
    connect,            // no connection to the server; code: the libcurl code; detail: its words; host
    host,               // the host name is not known; code: the libcurl code; detail: its words; host
    network,            // another fault of the transfer; code: the libcurl code; detail: its words; host
    http_status,        // code: the HTTP status of an error
    unexpected_status,  // code: an HTTP status that is neither the file nor an error
    missing_length,     // the answer tells no valid length
    length_too_large,   // the announced length (`total`) is more than a file can hold
    invalid_head,     // a head libcurl reads otherwise: a folded line with no field before it, or lengths that disagree
    header_too_long,  // a header line past what libcurl takes
    cut_short,        // the body ended early: `got` of `total` bytes
    changed_file,     // the file keeps changing on the server
    write_failed,     // error; detail: the file
    rename_failed,    // error; detail: the target
    // The converter.
    converter_not_prepared,
    converter_command_empty,
    converter_pipe,            // error
    converter_not_started,     // error; detail: the program
    converter_not_waited_for,  // error; detail: the program
    converter_stopped,         // detail: the program
    converter_exit_code,       // code: the exit code; detail: the program
    converter_signal,          // code: the signal; detail: the program
    no_converted_file,         // detail: the file
};

// Why a step failed, as a value; failure_words() makes the words.
struct failure_value {
    failure_value(failure_kind kind = failure_kind::none, int errno_value = 0, long number = 0, std::string text = {},
                  uint64_t got_bytes = 0, uint64_t total_bytes = 0)
        : what(kind),
          error(errno_value),
          code(number),
          detail(std::move(text)),
          got(got_bytes),
          total(total_bytes) {}

    failure_kind what;
    int error;  // the errno
    long code;  // the HTTP status, the libcurl code, the exit code or the signal
    std::string detail;
    uint64_t got;
    uint64_t total;
    std::string host;  // the server of a failed connection, when known
    std::string said;  // a converter's last line on standard error, shown as escapes; may be empty

    explicit operator bool() const { return what != failure_kind::none; }
};

// The one line that tells the failure, in the user's language; empty for none.
std::string failure_words(const failure_value& why);

// Carries a failure value out of the work that found it.
class failed_step : public std::runtime_error {
public:
    explicit failed_step(failure_value value) : std::runtime_error(failure_words(value)), why(std::move(value)) {}
    const failure_value why;
};

}  // namespace klipsa
