/*
 * Runs single HTTP requests through libcurl and collects the answers. http_get and http_post
 * prepare the header lines; perform sets up the handle, lets transfer drive it, and turns the
 * outcome into an http_answer or an exception. While transfer runs, libcurl hands the head to
 * on_header and the body to on_body, which report to perform only through the exchange_state they
 * share.
 */
#include "http/http_exchange.h"

#include "http/curl_handle.h"
#include "failure/failure.h"
#include "text/text_utils.h"

#include <stdexcept>

namespace klipsa {
namespace {

// Lives in perform for the length of the transfer, as libcurl holds a plain pointer to it. libcurl
// reports a callback that returned short only as a write error, so the flags record which case it
// was.
struct exchange_state {
    head_reader reader;
    bool headers_only = false;
    bool headers_complete = false;
    bool too_large = false;
    std::string body;
};

// One allocation for an announced page instead of many growing copies.
void reserve_announced_body(exchange_state& state) {
    // The announced length is only a hint: without one, or with one past the limit, nothing is
    // reserved, and on_body still counts what arrives.
    const auto announced = state.reader.head().content_length();
    if (!state.headers_only && announced && *announced <= max_page_size)
        state.body.reserve(static_cast<size_t>(*announced));
}

// Called once for each header line, the closing blank line included. The blank line after an
// interim answer such as 100 is not `end`, so reading goes on to the final head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<exchange_state*>(user);
    const size_t length = size * count;
    if (state.reader.take(std::string_view(data, length)) != head_reader::line_kind::end)
        return length;
    state.headers_complete = true;
    reserve_announced_body(state);
    // Returning short makes libcurl stop before it passes on any body byte.
    return state.headers_only ? 0 : length;
}

// Refuses a piece before storing it, so the body never grows past max_page_size. Returning 0 for
// it makes libcurl end the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<exchange_state*>(user);
    const size_t length = size * count;
    if (state.body.size() + length > max_page_size) {
        state.too_large = true;
        return 0;
    }
    state.body.append(data, length);
    return length;
}

// How long one wait for the sockets lasts, and so how late a stop request may be seen.
constexpr int poll_milliseconds = 50;

// curl_easy_perform, in steps short enough to notice `stop` between them.
CURLcode transfer(CURL* handle, const std::atomic<bool>* stop) {
    curl_multi_ptr multi(curl_multi_init());
    if (!multi)
        throw std::runtime_error("cannot create an HTTP client handle");
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
        throw std::runtime_error("cannot start an HTTP exchange");
    // Declared after `multi`, so on every way out, exceptions included, the easy handle is taken
    // out before the multi handle is cleaned up.
    const attached_handle attached{multi.get(), handle};
    for (;;) {
        // Looked at before the first step too, so a stop that is already set sends nothing.
        if (stop && stop->load(std::memory_order_acquire))
            throw exchange_stopped();
        int running = 0;
        const CURLMcode step = curl_multi_perform(multi.get(), &running);
        if (step != CURLM_OK)
            throw std::runtime_error(curl_multi_strerror(step));
        if (running == 0)
            break;
        // Returns early when a socket is ready. It also waits when there is no socket yet, as
        // during a name lookup, so the loop does not spin.
        const CURLMcode waited = curl_multi_poll(multi.get(), nullptr, 0, poll_milliseconds, nullptr);
        if (waited != CURLM_OK)
            throw std::runtime_error(curl_multi_strerror(waited));
    }
    int left = 0;
    // A failed transfer also ends with no handle running; its own result comes only in this
    // message. The code is copied out before `attached` removes the handle, which would make the
    // message invalid.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
            return message->data.result;
    throw std::runtime_error("an HTTP exchange ended without a result");
}

// A null payload makes a GET, any other a POST. The header list is owned here because libcurl uses
// it without copying and needs it until the transfer is over.
http_answer perform(const request_address& address, curl_slist_ptr headers, const std::string* payload,
                    const time_limits& limits, body_handling body, const std::atomic<bool>* stop) {
    curl_easy_ptr curl = make_curl_handle();
    CURL* handle = curl.get();
    exchange_state state;
    state.headers_only = body == body_handling::headers_only;

    // Our own request target keeps the "?" that URL normalising would drop.
    const std::string base = "http://" + address.host + ":" + std::to_string(address.port) + "/";
    // Stays empty unless libcurl has a more detailed text for the failure.
    char error[CURL_ERROR_SIZE] = {0};
    // Goes before the other options, since the smaller receive buffer for headers_only below must
    // replace the large one set here.
    apply_common_options(handle, limits, "http");
    curl_easy_setopt(handle, CURLOPT_URL, base.c_str());
    curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, address.target.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // Bounds the whole exchange, even one that keeps bringing bytes and so never counts as
    // stalled.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange.count()));
    // A check reads no more of the body than one small piece.
    if (state.headers_only)
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));
    if (payload) {
        // libcurl does not copy the payload, so it must outlive the transfer. The explicit size
        // lets it contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    }

    const CURLcode result = transfer(handle, stop);
    // Tested first: on_body's refusal also shows up as a write error, which would otherwise be
    // reported as a failed exchange.
    if (state.too_large)
        throw std::runtime_error("Page too large (over " + std::to_string(max_page_size >> 20) + " MiB)");
    // With headers_only the write error is the expected end, caused by on_header returning 0 at
    // the blank line.
    const bool stopped_after_headers = state.headers_only && state.headers_complete && result == CURLE_WRITE_ERROR;
    if (!state.headers_complete && refused_header_line(result))
        throw failed_step(failure_value{failure_kind::header_too_long});
    if (result != CURLE_OK && !stopped_after_headers) {
        // The most telling text available: our own words for a time-out, then libcurl's detailed
        // message, then its general one for the code.
        const std::string words = result == CURLE_OPERATION_TIMEDOUT ? "Timed out talking to " + address.host
                                  : error[0]                         ? std::string(error)
                                                                     : std::string(curl_easy_strerror(result));
        failure_value why{failure_kind::exchange, 0, static_cast<long>(result), words};
        why.host = address.host;
        throw failed_step(std::move(why));
    }
    http_answer answer;
    // Fills only the head part of the answer; the body is moved in separately.
    static_cast<response_head&>(answer) = state.reader.head();
    answer.body = std::move(state.body);
    return answer;
}

curl_slist_ptr basic_headers() {
    curl_slist_ptr headers;
    // An empty value removes libcurl's own "Accept: */*".
    append_header(headers, "Accept:");
    append_header(headers, "Accept-Encoding: identity");
    return headers;
}

}  // namespace

// For handles the caller has set up itself. A failed transfer comes back as a code for the caller
// to judge.
CURLcode run_transfer(CURL* handle, const std::atomic<bool>* stop) { return transfer(handle, stop); }

http_answer http_get(const request_address& address, const time_limits& limits, body_handling body,
                     const std::atomic<bool>* stop) {
    return perform(address, basic_headers(), nullptr, limits, body, stop);
}

http_answer http_post(const request_address& address, const std::vector<std::string>& header_lines,
                      const std::string& payload, const time_limits& limits, const std::atomic<bool>* stop) {
    curl_slist_ptr headers;
    for (const std::string& line : header_lines)
        append_header(headers, line.c_str());
    append_header(headers, "Accept-Encoding: identity");
    // A large form must not wait for a "100 Continue" the service may never send.
    append_header(headers, "Expect:");
    return perform(address, std::move(headers), &payload, limits, body_handling::read_whole, stop);
}

}  // namespace klipsa
