#include "gui.h"

#include "console.h"
#include "converter.h"
#include "download.h"
#include "download_status.h"
#include "file_names.h"
#include "system_error_text.h"
#include "translation.h"
#include "wait_with_events.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace std::chrono_literals;

namespace klipsa {
namespace {

constexpr auto wait_interval = 10ms;

const char* const saving_template = "Saving file as \"%(filename)s\"...";
const char* const filesize_template = "Filesize: %(filesize)s KB";

}  // namespace

bool gui::enter_download_folder(const std::string& folder) {
    if (chdir(folder.c_str()) == 0)
        return true;
    print_line(fill(_("Cannot change to the download folder %(folder)s: %(reason)s"),
                    {{"folder", folder}, {"reason", error_text(errno)}}));
    show_text(_("The download folder is not available"));
    return false;
}

pipeline_result gui::video_pipeline(const std::string& url, flow_kind kind, int number, const std::string& folder) {
    get_data resolver(url, hosts_, limits_);
    resolver.start();
    wait_for_worker(resolver, stop_asked, [&] { return resolver.poll_status() != -1; }, wait_interval);
    if (stop_asked)
        return pipeline_result::stopped;
    if (resolver.poll_status() == 1) {
        if (kind == flow_kind::single)
            show_text(_("Wrong URL / unsupported video portal"));
        return pipeline_result::unresolved;
    }
    const video_record record = resolver.data;
    const std::string name = flat_file_name(record.filename);
    const std::string saveAs = joined_path(folder, name);
    print_line(fill(kind == flow_kind::list ? _(saving_template) : saving_template, {{"filename", saveAs}}));
    const pipeline_result fetched = fetch_video(record, name, kind, number);
    if (fetched != pipeline_result::succeeded || !(config.get_bool("general", "convert") && record.convertible))
        return fetched;
    if (stop_asked)
        return pipeline_result::stopped;
    return convert_video(saveAs);
}

// Steps 4 to 9 of one video: failed when the file could not be made or the
// transfer failed, the reason printed and, in the single flow, shown;
// stopped when a stop ended the transfer, the part file kept for a later resume.
pipeline_result gui::fetch_video(const video_record& record, const std::string& name, flow_kind kind, int number) {
    const bool single = kind == flow_kind::single;
    std::unique_ptr<fdownload> worker;
    try {
        download_options options = download_;
        const download_settings chosen = config.get_download_settings();
        options.connections = chosen.connections;
        options.retries = chosen.retries;
        worker = std::make_unique<fdownload>(record.link, name, limits_, options);
    } catch (const std::exception& error) {
        print_line(fill(_("Could not create the file %(filename)s: %(reason)s"),
                        {{"filename", name}, {"reason", error.what()}}));
        if (single)
            show_text(_("Could not create the video file"));
        return pipeline_result::failed;
    }
    download_status status(widget("dstatus_label"));
    worker->start();
    if (single)
        show_fraction(0);
    show_text(single ? std::string(_("Downloading video..."))
                     : fill(_("Downloading video %(number)s"), {{"number", std::to_string(number)}}));

    const auto running = [&] { return worker->state() == download_state::running; };
    const auto track = [&] { status.poll(*worker); };
    // A finished file under 1 KB never reports a size, so the end of the worker ends this wait too.
    wait_for_worker(*worker, stop_asked, [&] { return worker->get_filesize() != 0 || !running(); }, wait_interval,
                    track);
    // A length that arrived is reported even when the body then failed.
    if (worker->get_filesize() != 0 || worker->state() == download_state::finished) {
        const std::string size = std::to_string(worker->get_filesize());
        print_line(fill(single ? filesize_template : _(filesize_template), {{"filesize", size}}));
    }
    if (running()) {
        wait_for_worker(*worker, stop_asked, [&] { return !(worker->downloaded() / 100 < 1 && running()); },
                        single ? 10ms : 5ms, [&] {
                            show_fraction(worker->downloaded() / 100);
                            track();
                        });
        // The file is complete and closed only once the worker has ended.
        wait_for_worker(*worker, stop_asked, [&] { return !running(); }, wait_interval, track);
    }
    if (worker->state() == download_state::stopped)
        return pipeline_result::stopped;
    if (worker->state() == download_state::failed) {
        print_line(fill(_("Download failed: %(reason)s"), {{"reason", worker->failure()}}));
        if (single)
            show_text(_("Download failed"));
        return pipeline_result::failed;
    }
    worker.reset();
    show_fraction(1);
    show_text(single ? std::string(_("Download finished."))
                     : fill(_("Finished download #%(number)s"), {{"number", std::to_string(number)}}));
    return pipeline_result::succeeded;
}

// A failed or stopped conversion keeps the downloaded file: it may be the
// only copy. Only a stop makes it other than succeeded.
pipeline_result gui::convert_video(const std::string& saveAs) {
    show_text(_("Converting file"));
    convert converter(saveAs, config.get("general", "convert_filename_extension"),
                      config.get("general", "convertcmd"));
    converter.start();
    wait_for_worker(converter, stop_asked, [&] { return converter.poll_status() != -1; }, wait_interval);
    if (converter.poll_status() == 1) {
        print_line(fill(_("Could not start the converter: %(reason)s"), {{"reason", converter.failure()}}));
        show_text(_("Could not start the converter"));
        return pipeline_result::succeeded;
    }
    if (converter.stopped()) {
        print_line(fill(_("The conversion was stopped; %(filename)s was kept"), {{"filename", saveAs}}));
        return pipeline_result::stopped;
    }
    if (!converter.succeeded()) {
        print_line(fill(_("The conversion failed (%(reason)s); %(filename)s was kept"),
                        {{"reason", converter.failure()}, {"filename", saveAs}}));
        show_text(_("Conversion failed, the video file was kept"));
        return pipeline_result::succeeded;
    }
    show_text(_("Converted file."));
    if (config.get_bool("general", "delete_source_file_after_converting") && unlink(saveAs.c_str()) == 0)
        print_line(_("Deleted input (.flv) file"));
    return pipeline_result::succeeded;
}

}  // namespace klipsa
