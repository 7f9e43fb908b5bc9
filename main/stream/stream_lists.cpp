#include "stream/stream_lists.h"

#include "failure/failure.h"
#include "rules/retry_policy.h"
#include "stream/hls_playlist.h"
#include "text/translation.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace klipsa::stream_lists {

fetched fetch_small(const std::string& url, size_t most, const fetch_setup& setup, const download_options& options,
                    const std::atomic<bool>& stop) {
    int failures = 0;
    for (;;) {
        if (stop.load(std::memory_order_acquire))
            throw failed_step(failure_value{failure_kind::stopped});
        segment_request request(url, std::nullopt, most, setup);
        const curl_multi_ptr multi(curl_multi_init());
        curl_multi_add_handle(multi.get(), request.handle());
        CURLcode code = CURLE_OK;
        for (bool running = true; running;) {
            if (stop.load(std::memory_order_acquire)) {
                curl_multi_remove_handle(multi.get(), request.handle());
                throw failed_step(failure_value{failure_kind::stopped});
            }
            int still = 0;
            curl_multi_perform(multi.get(), &still);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE) {
                    code = message->data.result;
                    running = false;
                }
            if (running)
                curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
        }
        curl_multi_remove_handle(multi.get(), request.handle());
        const attempt_report report = request.finish(code);
        if (request.too_large())
            throw failed_step({failure_kind::described, 0, 0, _("The stream's list is too large")});
        if (report.piece_complete)
            return {std::move(request.body()), request.effective_url()};
        if (auto refused = request.refused_redirect())
            throw failed_step(std::move(*refused));
        if (judge(report) != attempt_verdict::retry || ++failures > options.retries) {
            if (report.status >= 400)
                throw failed_step({failure_kind::http_status, 0, report.status});
            if (report.status > 0)
                throw failed_step({failure_kind::unexpected_status, 0, report.status});
            throw failed_step({code == CURLE_COULDNT_CONNECT        ? failure_kind::connect
                               : code == CURLE_COULDNT_RESOLVE_HOST ? failure_kind::host
                                                                    : failure_kind::network,
                               0, code, request.error_text()});
        }
        std::optional<std::chrono::seconds> retry_after;
        if (transient_status(report.status))
            retry_after = request.head().retry_after(std::time(nullptr));
        const auto until =
            std::chrono::steady_clock::now() + retry_wait(failures, options.first_retry_wait, retry_after);
        while (std::chrono::steady_clock::now() < until && !stop.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

[[noreturn]] void refuse(const stream_refused& refused) {
    std::string words;
    switch (refused.why) {
    case stream_refusal::drm:
        words = _("The stream is protected against copying (DRM); it is not downloaded");
        break;
    case stream_refusal::live:
        words = _("The stream is live and has no end yet; only finished streams are downloaded");
        break;
    case stream_refusal::too_large:
        words = _("The stream's list is too large (over 100,000 segments or 16 MiB)");
        break;
    case stream_refusal::not_a_list:
        words = _("The link is neither an HLS playlist nor a DASH manifest");
        break;
    case stream_refusal::no_media:
        words = _("The stream's list names no video");
        break;
    case stream_refusal::malformed:
    case stream_refusal::none:
        words = fill(_("The stream's list cannot be read: %(detail)s"), {{"detail", refused.detail}});
        break;
    }
    throw failed_step({failure_kind::described, 0, 0, words});
}

bool looks_like_hls(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text.substr(0, 7) == "#EXTM3U";
}

stream_track media_track(const std::string& url, const fetch_setup& setup, const download_options& options,
                         const std::atomic<bool>& stop) {
    const fetched list = fetch_small(url, longest_stream_list + 1, setup, options, stop);
    hls_reading reading = read_hls_playlist(list.body, list.address);
    if (reading.refused)
        refuse(reading.refused);
    if (reading.master)
        refuse({stream_refusal::malformed, "a master playlist where a media playlist belongs"});
    return std::move(reading.track);
}

}  // namespace klipsa::stream_lists
