#include "terminal_download.h"

#include "converter.h"
#include "download.h"
#include "file_names.h"
#include "transfer_rate.h"
#include "transfer_status.h"
#include "translation.h"

#include <cstdio>
#include <thread>

namespace klipsa {
namespace {

using namespace std::chrono_literals;

constexpr auto poll_interval = 20ms;
constexpr auto redraw_interval = 250ms;

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool interrupted(const terminal_job& job) { return job.interrupted && job.interrupted->load(); }

// The progress line of this moment, as the terminal shows it.
std::string progress_now(const fdownload& worker, rate_meter& meter) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t arrived = worker.arived_len.load(std::memory_order_acquire);
    const uint64_t length = worker.content_len.load(std::memory_order_acquire);
    meter.sample(now, arrived);
    if (const int64_t at = worker.retry_at()) {
        const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
        return retry_status(std::chrono::milliseconds(at) - since_epoch, worker.attempt(), worker.retries() + 1);
    }
    // Until the length has arrived content_len holds 100 and nothing has been counted.
    const bool known = arrived > 0 || worker.get_filesize() > 0 || worker.state() != download_state::running;
    return progress_line(arrived, known ? length : 0, meter.bytes_per_second(), meter.time_left(length));
}

void redraw(const std::string& line) {
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
}

terminal_outcome fetch(const video_record& record, const std::string& target, const terminal_job& job) {
    std::unique_ptr<fdownload> worker;
    try {
        worker = std::make_unique<fdownload>(record.link, target, time_limits{}, job.options);
    } catch (const std::exception& error) {
        report(fill(_("Could not create the file %(filename)s: %(reason)s"), {{"filename", target}, {"reason", error.what()}}));
        return terminal_outcome::failed;
    }
    worker->start();
    rate_meter meter;
    auto next_redraw = std::chrono::steady_clock::now();
    bool stopping = false;
    while (worker->state() == download_state::running) {
        if (!stopping && interrupted(job)) {
            worker->request_stop();
            stopping = true;
        }
        if (job.show_progress && std::chrono::steady_clock::now() >= next_redraw) {
            redraw(progress_now(*worker, meter));
            next_redraw += redraw_interval;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    if (job.show_progress) {
        redraw(progress_now(*worker, meter));
        std::fputc('\n', stderr);
    }
    switch (worker->state()) {
    case download_state::finished:
        report(fill(_("Saved %(filename)s"), {{"filename", target}}));
        return terminal_outcome::done;
    case download_state::stopped:
        report(fill(_("Download stopped; run the same command again to continue %(filename)s"), {{"filename", target}}));
        return terminal_outcome::interrupted;
    default:
        report(fill(_("Download failed: %(reason)s"), {{"reason", worker->failure()}}));
        return terminal_outcome::failed;
    }
}

// A failed conversion keeps the downloaded file: it may be the only copy.
terminal_outcome convert_video(const std::string& target, const terminal_job& job) {
    convert converter(target, job.convert_filename_extension, job.convertcmd);
    converter.start();
    while (converter.poll_status() == -1) {
        if (interrupted(job))
            converter.request_stop();
        std::this_thread::sleep_for(poll_interval);
    }
    if (converter.stopped() || interrupted(job))
        return terminal_outcome::interrupted;
    if (converter.poll_status() == 1 || !converter.succeeded()) {
        report(fill(_("The conversion failed (%(reason)s); %(filename)s was kept"),
                    {{"reason", converter.failure()}, {"filename", target}}));
        return terminal_outcome::failed;
    }
    report(fill(_("Converted to %(filename)s"), {{"filename", converter.output}}));
    return terminal_outcome::done;
}

}  // namespace

terminal_outcome download_video(const video_record& record, const terminal_job& job) {
    const std::string target = joined_path(job.folder, flat_file_name(record.filename));
    const terminal_outcome fetched = fetch(record, target, job);
    if (fetched != terminal_outcome::done || !job.convert || !record.convertible)
        return fetched;
    return convert_video(target, job);
}

}  // namespace klipsa
