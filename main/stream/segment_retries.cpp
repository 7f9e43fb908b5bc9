// A segment's request has ended: the segment is here (held to be written), asked for again, or the download fails.
#include "stream/segment_transfer.h"

#include "download/ranged_connection.h"
#include "stream/aes_decrypt.h"
#include "text/transfer_status.h"
#include "text/translation.h"

#include <algorithm>
#include <ctime>

namespace klipsa {

failure_value segment_transfer::failure_for(const job& j, const attempt_report& report) const {
    failure_value why;
    if (report.write_error)
        why = {failure_kind::write_failed, report.write_error, 0, outputs_[j.track].path};
    else if (auto refused = j.request ? j.request->refused_redirect() : std::nullopt)
        why = std::move(*refused);
    else if (report.status >= 400)
        why = {failure_kind::http_status, 0, report.status};
    else if (report.status >= 300 || report.other_file)
        why = {failure_kind::unexpected_status, 0, report.status};
    else if (report.code == CURLE_OK || report.code == CURLE_PARTIAL_FILE)
        why = {failure_kind::cut_short, 0, 0, {}, j.request ? j.request->taken() : 0, 0};
    else
        why = {report.code == CURLE_COULDNT_CONNECT        ? failure_kind::connect
               : report.code == CURLE_COULDNT_RESOLVE_HOST ? failure_kind::host
                                                           : failure_kind::network,
               0, report.code, j.request ? j.request->error_text() : std::string()};
    return why;
}

void segment_transfer::settle(size_t id, CURLcode code, clock::time_point now) {
    job& j = jobs_[id];
    attempt_report report = j.request->finish(code);
    const uint64_t brought = j.request->taken();
    // A second half answered whole: the server gives no ranges, so sharing would fetch segments twice.
    if (j.other != SIZE_MAX && j.offset > 0 && report.status == 200)
        ranges_refused_ = true;
    // Told by the connection while it is kept, before the handle leaves the multi handle that keeps it.
    const bool out_of_order = report.piece_complete && packets_came_out_of_order(j.request->handle());
    curl_multi_remove_handle(multi_.get(), j.request->handle());
    --running_;
    const stream_piece& piece = outputs_[j.track].track->pieces[j.index];
    if (j.request->too_large()) {
        failure_ = {failure_kind::described, 0, 0,
                    fill(_("Segment %(number)s is larger than %(size)s, more than a stream's segment may be"),
                         {{"number", std::to_string(j.index + 1)}, {"size", format_size(longest_segment)}})};
        j.request.reset();
        return;
    }
    if (report.piece_complete) {
        learn_pace(*j.request, brought, out_of_order);
        bool placed = j.request->writes_into();
        if (const int error = j.request->flush()) {
            failure_ = {failure_kind::write_failed, error, 0, outputs_[j.track].path};
            j.request.reset();
            return;
        }
        std::string body = std::move(j.request->body());
        j.request.reset();
        j.done = true;
        uint64_t length = brought;
        if (j.other != SIZE_MAX && !join_halves(id, body, placed, length))
            return;
        if (piece.key >= 0) {
            auto clear = aes128_cbc_decrypt(body, outputs_[j.track].keys[static_cast<size_t>(piece.key)], piece.iv);
            if (!clear) {
                failure_ = {failure_kind::described, 0, 0,
                            fill(_("Segment %(number)s cannot be decrypted with its key"),
                                 {{"number", std::to_string(j.index + 1)}})};
                return;
            }
            body = std::move(*clear);
        }
        keep(id, std::move(body), placed, length);
        return;
    }
    const attempt_verdict verdict = judge(report);
    if (verdict != attempt_verdict::retry) {
        failure_ = failure_for(j, report);
        j.request.reset();
        return;
    }
    // A segment is asked for again from its start, so a cut costs an attempt as a failure does; one that brought
    // bytes is asked for again at once.
    j.failures = brought > 0 ? 0 : j.failures + 1;
    ++j.spent;
    arrived_ -= std::min<uint64_t>(arrived_, brought);
    if (j.spent > options_.retries) {
        failure_ = failure_for(j, report);
        j.request.reset();
        return;
    }
    std::optional<std::chrono::seconds> retry_after;
    if (transient_status(report.status))
        retry_after = j.request->head().retry_after(std::time(nullptr));
    j.retry_at =
        brought > 0 && !retry_after ? now : now + retry_wait(j.failures, options_.first_retry_wait, retry_after);
    j.request.reset();
}

// What a whole segment tells of its connection, its opening counted where it made one.
void segment_transfer::learn_pace(const segment_request& request, uint64_t bytes, bool out_of_order) {
    const request_timing timing = timing_of(request.handle());
    request_pace pace;
    pace.bytes = bytes;
    pace.to_first_byte = timing.to_first_byte;
    pace.body = timing.body;
    pace.whole = timing.whole;
    pace.new_connection = timing.new_connection;
    pace.out_of_order = out_of_order;
    policy_.learn_pace(pace);
}

}  // namespace klipsa
