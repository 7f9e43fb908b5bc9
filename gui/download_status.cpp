#include "download_status.h"

#include "status_text.h"
#include "transfer_status.h"

namespace klipsa {

void download_status::poll(const fdownload& worker, clock::time_point now) {
    if (shown_ && now - last_ < update_interval)
        return;
    shown_ = true;
    last_ = now;
    // Once a byte has arrived, content_len is the announced length.
    const uint64_t arrived = worker.arived_len.load(std::memory_order_acquire);
    const uint64_t total = worker.content_len.load(std::memory_order_acquire);
    if (arrived > 0)
        meter_.sample(now, arrived);
    std::string text;
    if (const int64_t retry_at = worker.retry_at()) {
        const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
        text = retry_status(std::chrono::milliseconds(retry_at) - since_epoch, worker.attempt(), worker.retries() + 1);
    } else if (arrived > 0) {
        text = transfer_status(arrived, total, meter_.bytes_per_second(), meter_.time_left(total), desktop_size);
    }
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

}  // namespace klipsa
