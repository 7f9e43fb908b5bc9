/*
 * Resolves a page address to a checked download link on a worker thread. run chooses a path by
 * matching the address against the video host's pattern: a match has its code and title read from
 * the page, anything else is posted to the resolver service. check_link must accept the link
 * before that record is stored in data. If the path fails, media_of_page gets its turn; attempt
 * turns the exceptions of both into a worker_state and keeps the reason for a failure in why_.
 */
#include "resolve/resolver.h"

#include "text/console.h"
#include "http/form_encoding.h"
#include "http/http_exchange.h"
#include "resolve/page_media_step.h"
#include "resolve/page_text.h"
#include "http/url.h"

#include <re2/re2.h>

#include <exception>

namespace klipsa {
namespace {

std::string fetch_page(const std::string& url, const time_limits& limits, const std::atomic<bool>& stop) {
    return http_get(split_url(url), limits, body_handling::read_whole, &stop).body;
}

// What a rule of the page found, or the failure that says it was not there.
template <typename T>
T found(std::optional<T> value, failure_kind failure) {
    if (!value)
        throw failed_step(failure);
    return std::move(*value);
}

// Both paths find a file the converter can take.
video_record convertible_record(std::string link, std::string title) {
    video_record record;
    record.link = std::move(link);
    // Built before title is moved from on the next line.
    record.filename = title + ".flv";
    record.title = std::move(title);
    record.convertible = true;
    return record;
}

}  // namespace

// A query of "v=ab-1&x=2" yields "ab-1": the id stops at the first character outside its set, and
// whatever follows must begin with "&". The other groups do not capture, so the id stays the first
// capture, which run reads.
std::string youtube_pattern(const std::string& video_host) {
    std::string host = RE2::QuoteMeta(video_host);
    // Each "." of the host stands for any one character.
    RE2::GlobalReplace(&host, R"(\\\.)", ".");
    return "(?s)(?:http://)?(?:www.)?" + host + R"(/watch\?v=([-_A-Za-z0-9]*)(?:&.*)?)";
}

// regex is declared before hosts_, so it is initialised first and reads hosts.video before hosts
// is moved from; swapping the two declarations would break that.
get_data::get_data(std::string page_url, service_hosts hosts, time_limits limits)
    : url(std::move(page_url)),
      regex{{"youtube", youtube_pattern(hosts.video)}},
      hosts_(std::move(hosts)),
      limits_(limits) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
get_data::~get_data() { join(); }

// The site paths first; when they fail, the page itself. Only when both
// fail are their lines printed, the site path's first; a stop prints none.
void get_data::run() {
    worker_state end = attempt([&] {
        const RE2 youtube(regex.at("youtube"), byte_pattern_options());
        std::string video_id;
        video_record record =
            RE2::FullMatch(url, youtube, &video_id) ? resolve_youtube(video_id) : resolve_other_site();
        // data is assigned only after this returns, so a rejected link leaves it untouched for the
        // second path.
        check_link(record);
        data = std::move(record);
    });
    if (end == worker_state::failed) {
        // attempt overwrites why_ on failure, so the first reason is copied out before the second
        // path runs.
        const failure_value site_path = why_;
        why_ = {};
        end = attempt([&] { data = media_of_page(url, limits_, stop_request()); });
        if (end == worker_state::failed) {
            print_line(failure_words(site_path));
            print_line(failure_words(why_));
        } else {
            why_ = {};
        }
    }
    if (end == worker_state::stopped)
        mark_stopped();
    finish(end == worker_state::finished ? 0 : 1, end);
}

worker_state get_data::attempt(const std::function<void()>& step) {
    try {
        step();
        return worker_state::finished;
    } catch (const exchange_stopped&) {
        return worker_state::stopped;
    } catch (const failed_step& failure) {
        why_ = failure.why;
    } catch (const std::exception& error) {
        why_ = {failure_kind::exchange, 0, 0, error.what()};
    } catch (...) {
        why_ = {failure_kind::unknown_resolver_error};
    }
    return worker_state::failed;
}

video_record get_data::resolve_youtube(const std::string& video_id) const {
    const std::string page = fetch_page(url, limits_, stop_request());
    static const RE2 data_marker(RE2::QuoteMeta("var swfArgs = "), byte_pattern_options());
    // This line and the title line are views into page, which must stay alive until code and title
    // are copied out.
    const std::string_view data_line = found(grep(data_marker, page), failure_kind::youtube_data_line);
    const std::string code = found(verification_code(data_line), failure_kind::youtube_code);
    const std::string_view line = found(title_line(page), failure_kind::youtube_title_line);
    const std::string title = found(title_between(line, "<title>YouTube - "), failure_kind::youtube_title);
    return convertible_record("http://" + hosts_.video + "/get_video?video_id=" + video_id + "&t=" + code, title);
}

video_record get_data::resolve_other_site() const {
    request_address form = split_url(hosts_.resolver);
    form.target = "/";
    const std::string payload = form_body({{"action", "download"}, {"dl", url}, {"req", "downloads"}});
    const http_answer answer =
        http_post(form, {"Content-type: application/x-www-form-urlencoded", "Accept: text/plain"}, payload, limits_,
                  &stop_request());

    static const RE2 download_line(R"re(<a href=".*" target="_blank">Download von .*</a>)re", byte_pattern_options());
    const failure_kind no_link = failure_kind::other_site_link;
    const std::string link = found(resolver_download_link(found(grep(download_line, answer.body), no_link)), no_link);

    // Fetched only once the resolver has given a link, so a failure there costs no further
    // request.
    const std::string page = fetch_page(url, limits_, stop_request());
    const failure_kind no_title = failure_kind::other_site_title_line;
    const std::string raw_title = found(title_between(found(title_line(page), no_title), "<title>"), no_title);
    return convertible_record(link, clean_title(decode_title_entities(raw_title)));
}

void get_data::check_link(video_record& record) const {
    const http_answer answer = http_get(split_url(record.link), limits_, body_handling::headers_only, &stop_request());
    const auto location = answer.header("Location");
    // An answer with a Location passes whatever its status: the target, resolved against the old
    // link, replaces it and is not requested here. A 404 without one throws.
    if (answer.status != 200 && !location)
        throw failed_step({failure_kind::not_downloadable, 0, static_cast<int>(answer.status), answer.reason});
    if (location)
        record.link = resolve_reference(record.link, *location);
}

}  // namespace klipsa
