#pragma once

#include <string_view>

#include "http/time_limits.h"

#include <curl/curl.h>

#include <memory>

namespace klipsa {

struct curl_easy_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct curl_slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct curl_multi_deleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;
using curl_multi_ptr = std::unique_ptr<CURLM, curl_multi_deleter>;

// An easy handle added to a multi handle, taken out again when it goes.
class attached_handle {
public:
    attached_handle(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
    ~attached_handle() { curl_multi_remove_handle(multi_, easy_); }
    attached_handle(const attached_handle&) = delete;
    attached_handle& operator=(const attached_handle&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// Initialises libcurl once for the process; safe to call from any thread
// before the first handle is made.
void ensure_curl_initialised();

// A new easy handle with the settings every transfer of ours shares
// (no signals, so timeouts work on worker threads). Throws when libcurl
// cannot make one.
curl_easy_ptr make_curl_handle();

// What every request of ours shares: the allowed protocols, HTTP/1.1, no
// proxy, large receive pieces, and giving up on connecting after
// limits.connect and on a transfer that brings no byte for limits.stall
// (libcurl counts that in whole seconds).
void apply_common_options(CURL* handle, const time_limits& limits, const char* protocols);

// Redirects followed by libcurl, at most ten; a request for an https address never goes on over http.
void follow_redirects(CURL* handle, std::string_view url);

// Whether the connection of the transfer on `handle`, once it has ended and while the connection is kept, has taken
// TCP packets out of order: packets lost on the way, or passed by others. False where that cannot be told.
bool packets_came_out_of_order(CURL* handle);

// Whether libcurl ended a transfer whose head was not complete for a header line past its bound: it says
// "out of memory" (or, from 8.6, "too large") for that.
bool refused_header_line(CURLcode result);

// Appends a header line; the list stays owned by `list`.
void append_header(curl_slist_ptr& list, const char* line);

}  // namespace klipsa
