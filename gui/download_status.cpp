/*
 * Turns a download's progress into one line of label text. A wait before a retry takes precedence
 * over the transfer figures; the segment count and the title are then added after them where there
 * are any.
 */
#include "download_status.h"

#include "status_text.h"
#include "text/transfer_status.h"
#include "text/translation.h"

namespace klipsa {

void download_status::poll(const download_progress& progress, clock::time_point now) {
    // The first call passes whatever the time; after it, a call 499 ms later is dropped and one at
    // 500 ms shows.
    if (shown_ && now - last_ < update_interval)
        return;
    shown_ = true;
    last_ = now;
    const uint64_t arrived = progress.arrived;
    if (arrived > 0)
        meter_.sample(now, arrived);
    std::string text;
    if (progress.waiting_until) {
        text = retry_status(progress.wait_left(now), progress.attempt, progress.attempts);
    } else if (arrived > 0) {
        const uint64_t total = progress.total.value_or(0);
        text = transfer_status(arrived, total, meter_.bytes_per_second(), meter_.time_left(total), desktop_size);
    }
    // A stream tells its segment too; a single file has none.
    if (const std::string segment = segment_status(progress.segments_done, progress.segments_total); !segment.empty())
        text = text.empty() ? segment : text + ", " + segment;
    if (!title_.empty())
        text = text.empty() ? title_ : fill(_("%(progress)s - %(title)s"), {{"progress", text}, {"title", title_}});
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

}  // namespace klipsa
