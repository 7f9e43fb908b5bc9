/*
 * Makes and configures libcurl handles, and reads a few facts back from them after a transfer. A
 * handle comes from make_curl_handle, then goes through apply_common_options and, where redirects
 * are wanted, follow_redirects. That order matters: both set the protocols allowed for redirects,
 * and the later call wins.
 */
#include "http/curl_handle.h"

#include "text/text_utils.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace klipsa {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_easy_ptr make_curl_handle() {
    ensure_curl_initialised();
    curl_easy_ptr handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("cannot create an HTTP client handle");
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    return handle;
}

void apply_common_options(CURL* handle, const time_limits& limits, const char* protocols) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // An empty proxy also keeps libcurl from using the proxy variables of the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Fewer, larger pieces: a big body comes in at a fraction of the calls.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Rounded up to whole seconds, so 1500 ms becomes 2. At least 1, because a time of 0 would
    // switch the stall check off.
    const long stall_seconds = std::max(1L, static_cast<long>((limits.stall.count() + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
}

void follow_redirects(CURL* handle, std::string_view url) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    if (starts_with_nocase(url, "https://"))
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

bool packets_came_out_of_order(CURL* handle) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    // On return `size` holds how many bytes the kernel filled in.
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    // A kernel older than the count gives a shorter record.
    return size >= offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack && info.tcpi_rcv_ooopack > 0;
}

// The code alone is not proof, as memory can really run out; the caller must also know that the
// head was incomplete.
bool refused_header_line(CURLcode result) {
#if LIBCURL_VERSION_NUM >= 0x080600
    return result == CURLE_OUT_OF_MEMORY || result == CURLE_TOO_LARGE;
#else
    return result == CURLE_OUT_OF_MEMORY;
#endif
}

void append_header(curl_slist_ptr& list, const char* line) {
    // On failure the old list is untouched and still owned by `list`, which frees it when the
    // exception passes.
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown)
        throw std::runtime_error("out of memory building request headers");
    (void)list.release();
    // For a list that is not empty libcurl returns the same first node, so ownership is given up
    // before the reset; otherwise the reset would free the list just extended.
    list.reset(grown);
}

}  // namespace klipsa
