/*
 * Fetches an address and builds a video_record either from its own answer or from a media link the
 * page declares. A media answer is recorded straight away; otherwise read_page lists links in
 * order of preference, and these are requested one after the other until one passes refusal_of.
 * record_of then builds the result from that confirming answer, so link, extension and kind follow
 * what the server sent. Failures of single links are held back, and only the last one is thrown.
 */
#include "resolve/page_media_step.h"

#include "failure/failure.h"
#include "http/http_exchange.h"
#include "http/media_types.h"
#include "http/web_get.h"
#include "resolve/page_media.h"

#include <optional>

namespace klipsa {
namespace {

// A page names few real candidates; past these a page is only slow to say "none".
constexpr size_t most_candidates = 4;
// What a page declares as its video stands near its start: a larger page is read this far.
constexpr size_t most_page_bytes = 16u << 20;

bool is_success(long status) { return status == 200 || status == 203 || status == 206; }

// The declared type decides first; the body's bytes are asked only when that type maps to no kind,
// and a plain file is assumed when neither tells.
media_kind kind_of(const web_answer& answer) {
    if (const auto kind = media_type_kind(answer.content_type))
        return *kind;
    if (const auto sniffed = sniffed_media_type(answer.body))
        if (const auto kind = media_type_kind(*sniffed))
            return *kind;
    return media_kind::file;
}

// What a link's answer must be to be taken as the page's media: a success, and no web page nor picture.
std::optional<failure_value> refusal_of(const web_answer& answer) {
    if (!is_success(answer.head.status))
        return failure_value{failure_kind::media_link_status, 0, answer.head.status, answer.head.reason};
    // Comes before the type checks, so an answer flagged as media passes even when it is labelled
    // text/plain.
    if (answer.media)
        return std::nullopt;
    const std::string type = type_essence(answer.content_type);
    if (is_html_type(type) || looks_like_html(answer.body) || type.rfind("image/", 0) == 0 ||
        type.rfind("text/", 0) == 0 || type == "application/json")
        return failure_value{failure_kind::media_link_not_media};
    return std::nullopt;
}

video_record record_of(const web_answer& media, const std::string& title, const std::string& referer,
                       const std::string& poster = "") {
    video_record record;
    record.link = media.address;
    // Set before filename, which is built from it; a page without a title is named after its link.
    record.title = title.empty() ? title_from_link(media.address) : title;
    record.filename = record.title + media_extension(media.content_type, media.address, media.body);
    record.convertible = true;
    record.kind = kind_of(media);
    record.referer = referer;
    record.poster = poster;
    return record;
}

}  // namespace

video_record media_of_page(const std::string& url, const time_limits& limits, const std::atomic<bool>& stop) {
    web_request page_request;
    page_request.most_bytes = most_page_bytes;
    const web_answer page = web_get(url, page_request, limits, &stop);
    if (!is_success(page.head.status))
        throw failed_step({failure_kind::page_status, 0, page.head.status, page.head.reason});
    if (page.media)
        return record_of(page, "", "");

    const std::string type = type_essence(page.content_type);
    if (!(is_html_type(type) || is_untyped(type) || type.rfind("text/", 0) == 0))
        throw failed_step(failure_value{failure_kind::page_without_media});
    const page_reading reading = read_page(page.body, page.content_type, page.address);

    // Empty until a link has been refused, so a page that declares no links ends in
    // page_without_media below, while one whose last link answered 404 reports that status.
    std::optional<failure_value> last_refusal;
    web_request check;
    check.referer = page.address;
    for (size_t i = 0; i < reading.media.size() && i < most_candidates; ++i) {
        try {
            const web_answer media = web_get(reading.media[i].link, check, limits, &stop);
            last_refusal = refusal_of(media);
            if (!last_refusal)
                return record_of(media, reading.title, page.address, reading.poster);
        } catch (const failed_step& failure) {
            last_refusal = failure.why;
        }
    }
    throw failed_step(last_refusal.value_or(failure_value{failure_kind::page_without_media}));
}

}  // namespace klipsa
