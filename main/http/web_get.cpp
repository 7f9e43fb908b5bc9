/*
 * Fetches a page or the start of a media file, following redirects one request at a time. For each
 * hop web_get makes a fresh one_answer and hands it to exchange_once; libcurl then fills it
 * through on_header and on_body. The callbacks stop a transfer early by returning 0, and
 * ended_by_us tells that stop from a real write failure. decide judges whether the answer is
 * media, during the transfer once enough bytes are in, or afterwards for a short body. Failures
 * leave as failed_step, but an HTTP error status is returned like any other answer.
 */
#include "http/web_get.h"
#include "text/text_utils.h"

#include "failure/failure.h"
#include "http/curl_handle.h"
#include "http/http_exchange.h"
#include "http/url.h"
#include "http/media_types.h"
#include "system/service_config.h"

#include <algorithm>
#include <cstdint>

namespace klipsa {
namespace {

// Counts requests, not hops followed: the answer to the tenth request may not be a redirect again,
// so at most nine are followed.
constexpr int most_redirects = 10;

bool is_https(std::string_view address) { return starts_with_nocase(address, "https://"); }

// The host of an address, for the words of a failure; empty when it has none.
std::string host_of(const std::string& address) {
    // split_url throws for an address without a usable host or port. Here that becomes an empty
    // string, which web_get reads as a reason to refuse the address.
    try {
        return split_url(address).host;
    } catch (const std::exception&) {
        return {};
    }
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request, shared by the libcurl callbacks and the code that starts the transfer.
// It only refers to the web_request, which has to outlive it. web_get fills it by position, so a
// change in the order of the fields must be repeated there.
struct one_answer {
    const web_request& request;
    head_reader reader;
    std::string body;
    // Set once decide has run; until then "media" means nothing.
    bool decided = false;
    bool media = false;
    // Set just before a callback returns 0. Without it exchange_once would report our own stop as
    // a failure.
    bool ended_by_us = false;
    bool redirect = false;
};

// A telling type settles it alone: "video/mp4" is media and "text/html" is not, whatever the body
// holds. The bytes are asked only when the type is missing or vague, so the body must hold its
// first bytes by then.
void decide(one_answer& answer) {
    answer.decided = true;
    const std::string type = answer.reader.head().header("Content-Type").value_or("");
    // Playlists are often served as text/plain; their first line tells.
    const bool bytes_decide = is_untyped(type) || type_essence(type) == "text/plain";
    answer.media = media_type_kind(type) || (bytes_decide && sniffed_media_type(answer.body));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& answer = *static_cast<one_answer*>(user);
    const size_t length = size * count;
    // Interim answers end with a different kind of line, so only the head of the real answer gets
    // past here. Returning the full length tells libcurl to go on.
    if (answer.reader.take(std::string_view(data, length)) != head_reader::line_kind::end)
        return length;
    const response_head& head = answer.reader.head();
    // A redirect status without a Location leads nowhere and is kept as an ordinary answer.
    // web_get relies on this check when it reads the Location without testing it.
    if (is_redirect(head.status) && head.location()) {
        // Its body is of no use: the next request follows the Location.
        answer.redirect = true;
        answer.ended_by_us = true;
        // Any count other than the length makes libcurl end the transfer with CURLE_WRITE_ERROR.
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& answer = *static_cast<one_answer*>(user);
    const size_t length = size * count;
    // The inner min keeps the subtraction from wrapping below zero. With most_bytes at 1000 and
    // 900 bytes held, room is 100, so a piece of 300 adds 100 and the body is full.
    const size_t room = answer.request.most_bytes - std::min(answer.request.most_bytes, answer.body.size());
    // One allocation of the declared size, at most what is kept: growing a page of a megabyte piece by
    // piece copied and faulted in twice its size.
    if (answer.body.empty() && length > 0)
        if (const auto declared = answer.reader.head().content_length())
            answer.body.reserve(static_cast<size_t>(std::min<uint64_t>(*declared, answer.request.most_bytes)));
    answer.body.append(data, std::min(room, length));
    if (!answer.decided && answer.body.size() >= first_bytes)
        decide(answer);
    // A body that reaches most_bytes exactly also ends here, so it is reported as not complete.
    const bool full = answer.body.size() >= answer.request.most_bytes;
    if (full || (answer.decided && answer.media && answer.request.stop_at_media)) {
        answer.ended_by_us = true;
        return 0;
    }
    return length;
}

// Sorts out the codes that concern certificates or the TLS handshake, so they are reported as
// tls_failure; the others become failure_kind::exchange.
bool is_tls_failure(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}

// Makes one request and returns normally if it finished or a callback ended it; anything else
// throws failed_step. The answer and the error buffer are handed to libcurl by address, so both
// must stay in place until run_transfer returns.
void exchange_once(const std::string& address, one_answer& answer, const time_limits& limits,
                   const std::atomic<bool>* stop) {
    curl_easy_ptr curl = make_curl_handle();
    CURL* handle = curl.get();
    const std::string target = escape_request_bytes(address);
    const std::string agent = std::string("(x)klipsa (") + build::home_page + ")";
    // Starts out empty, so that a first byte other than zero shows that libcurl wrote a message.
    char error[CURL_ERROR_SIZE] = {0};
    // Each hop is judged here, so libcurl follows none and takes only this address's own scheme.
    apply_common_options(handle, limits, is_https(address) ? "https" : "http");
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks libcurl to check that the certificate was issued for this host name, which the chain
    // check of VERIFYPEER does not cover.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    if (!answer.request.referer.empty())
        curl_easy_setopt(handle, CURLOPT_REFERER, answer.request.referer.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // The limit covers one hop. Each redirect starts a new exchange with a new limit, so a whole
    // chain may take several times as long.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange.count()));
    // Small pieces, so deciding on the first bytes reads little more than them.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));

    const CURLcode result = run_transfer(handle, stop);
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && answer.ended_by_us))
        return;
    const std::string host = host_of(address);
    // A timeout gets words that name the host; otherwise libcurl's detailed message is preferred
    // to the general text for the code.
    const std::string words = result == CURLE_OPERATION_TIMEDOUT ? "Timed out talking to " + host
                              : error[0]                         ? std::string(error)
                                                                 : std::string(curl_easy_strerror(result));
    failure_value why{is_tls_failure(result) ? failure_kind::tls_failure : failure_kind::exchange, 0,
                      static_cast<long>(result), words};
    why.host = host;
    throw failed_step(std::move(why));
}

// Bytes outside ASCII written as "%" and two hex digits, as a browser sends a link's path.
std::string ascii_address(const std::string& address) {
    // Works on bytes, so each byte of a UTF-8 character is escaped separately. Blanks and control
    // bytes are left for exchange_once, which escapes them just before the request.
    return percent_escaped(address, [](unsigned char byte) { return byte >= 0x80; });
}

}  // namespace

std::string with_scheme(const std::string& address) {
    const size_t colon = address.find("://");
    if (colon != std::string::npos && colon < address.find_first_of("/?#"))
        return address;
    return "http://" + address;
}

web_answer web_get(const std::string& address, const web_request& request, const time_limits& limits,
                   const std::atomic<bool>* stop) {
    std::string current = ascii_address(with_scheme(address));
    if ((!is_https(current) && !starts_with_nocase(current, "http://")) || host_of(current).empty())
        throw failed_step({failure_kind::not_web_address, 0, 0, address});
    // Has no end condition: the loop is left by returning an answer or by throwing.
    for (int hop = 0;; ++hop) {
        one_answer answer{request, {}, {}, false, false, false, false};
        exchange_once(current, answer, limits, stop);
        if (!answer.redirect) {
            // A body shorter than first_bytes, or an empty one, never reached the decision in
            // on_body, so it is made now from what arrived.
            if (!answer.decided)
                decide(answer);
            web_answer out;
            // The address of the last hop, which may differ from the one asked for.
            out.address = current;
            out.head = answer.reader.head();
            out.content_type = out.head.header("Content-Type").value_or("");
            out.media = answer.media;
            out.complete = !answer.ended_by_us;
            // Moved last, as decide needed the body in place.
            out.body = std::move(answer.body);
            return out;
        }
        // A relative Location is resolved against the hop that sent it, not against the first
        // address.
        const std::string next = ascii_address(resolve_reference(current, *answer.reader.head().location()));
        const bool secure_next = is_https(next);
        if (!secure_next && !starts_with_nocase(next, "http://"))
            throw failed_step({failure_kind::not_web_address, 0, 0, next});
        // Once a hop was over https, the chain may not fall back to plain http. The other
        // direction, from http to https, is followed.
        if (is_https(current) && !secure_next) {
            failure_value why{failure_kind::redirect_refused, 0, 0, next};
            why.host = host_of(current);
            throw failed_step(std::move(why));
        }
        // Checked after the scheme, so a refused target is reported as such even on the last hop
        // allowed. At hop 9 the sum is 10 and the chain ends.
        if (hop + 1 >= most_redirects) {
            failure_value why{failure_kind::too_many_redirects};
            why.host = host_of(current);
            throw failed_step(std::move(why));
        }
        current = next;
    }
}

}  // namespace klipsa
