/*
 * Fetches one picture on a worker thread: the body is moved into bytes first and status 0 is set
 * last, so a reader that waits for 0 finds the picture whole.
 */
#include "poster_fetch.h"

#include "failure/failure.h"
#include "http/web_get.h"

namespace klipsa {

poster_fetch::poster_fetch(std::string address, std::string referer, time_limits limits)
    : address_(std::move(address)),
      referer_(std::move(referer)),
      limits_(limits) {}

poster_fetch::~poster_fetch() {
    // Done here because run uses this class's own members, which are gone once this destructor has
    // ended.
    request_stop();
    join();
}

void poster_fetch::run() {
    try {
        web_request request;
        request.referer = referer_;
        // One byte more than allowed tells a picture that is too large from one that just fits.
        request.most_bytes = most_bytes + 1;
        request.stop_at_media = false;
        web_answer answer = web_get(address_, request, limits_, &stop_request());
        // With 2097152 bytes allowed, 2097153 are requested, so a body of that length fails the
        // size test.
        if (answer.head.status == 200 && answer.complete && answer.body.size() <= most_bytes) {
            bytes = std::move(answer.body);
            finish(0, worker_state::finished);
            return;
        }
    } catch (const failed_step& failure) {
        why_ = failure.why;
    } catch (const std::exception&) {
    }
    finish(1, stop_requested() ? worker_state::stopped : worker_state::failed);
}

}  // namespace klipsa
