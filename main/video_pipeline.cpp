#include "video_pipeline.h"

#include "convert/converter.h"
#include "files/converted_file.h"
#include "files/file_names.h"
#include "system/paths.h"
#include "files/file_origin.h"
#include "stream/stream_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace klipsa {

template <typename Worker>
void video_pipeline::wait_for(Worker& worker, wait_kind kind, const std::function<bool()>& done,
                              const std::function<void()>& step) {
    bool passed_on = false;
    front_.wait.until(
        [&] {
            if (!passed_on && front_.stop.load()) {
                worker.request_stop();
                passed_on = true;
            }
            return done();
        },
        kind, step);
}

video_end video_pipeline::resolve(const std::string& url) {
    facts_ = video_facts{};
    facts_.url = url;
    show(video_step::resolving);
    get_data resolver(url, front_.hosts, front_.limits);
    resolver.start();
    wait_for(resolver, wait_kind::steady, [&] { return resolver.state() != worker_state::running; });
    switch (resolver.state()) {
    case worker_state::stopped:
        show(video_step::resolve_stopped);
        return video_end::stopped;
    case worker_state::finished:
        facts_.record = resolver.data;
        show(video_step::resolved);
        return video_end::resolved;
    default:
        facts_.why = resolver.why();
        show(video_step::unresolved);
        return video_end::unresolved;
    }
}

video_end video_pipeline::run(const std::string& url) {
    const video_end resolved = resolve(url);
    if (resolved != video_end::resolved)
        return resolved;
    if (front_.stop.load())
        return video_end::stopped;
    const video_end fetched = fetch();
    if (fetched != video_end::fetched || !(front_.choices.convert_after_download() && facts_.record.convertible))
        return fetched;
    if (front_.stop.load())
        return video_end::stopped;
    return convert_file();
}

// The file is complete and closed only once the worker has ended, so each
// wait also ends when the worker does: a finished file under 1 KB never
// reports a size.
video_end video_pipeline::fetch() {
    if (is_stream(facts_.record.kind))
        return fetch_stream();
    const std::string here = front_.folder_is_working_directory ? std::string() : front_.folder;
    facts_.name = free_video_name(here, flat_file_name(facts_.record.filename), facts_.url);
    facts_.path = joined_path(front_.folder, facts_.name);
    facts_.part = part_path_for(facts_.path);
    show(video_step::saving);
    if (front_.choices.keep_downloaded()) {
        const recorded_page there = page_recorded_at(facts_.path);
        if (there.kind == recorded_page::known && there.page == facts_.url) {
            facts_.already_there = true;
            show(video_step::already_there);
            return video_end::fetched;
        }
    }
    download_options options = front_.choices.download();
    options.referer = facts_.record.referer;
    std::unique_ptr<fdownload> worker;
    try {
        worker = std::make_unique<fdownload>(
            facts_.record.link, front_.folder_is_working_directory ? facts_.name : facts_.path, front_.limits, options);
    } catch (const failed_step& failure) {
        facts_.why = failure.why;
    } catch (const std::exception& error) {
        facts_.why = {failure_kind::described, 0, 0, error.what()};
    }
    if (!worker) {
        show(video_step::not_created);
        return video_end::not_fetched;
    }
    // Not kept where the file system cannot: the name is then chosen as before.
    worker->record_origin(facts_.url);
    worker->start();
    show(video_step::downloading);
    const auto running = [&] { return worker->state() == worker_state::running; };
    const auto track = [&] { front_.view.show_progress(worker->progress()); };
    wait_for(
        *worker, wait_kind::steady, [&] { return worker->get_filesize() != 0 || !running(); }, track);
    // A length that arrived is told even when the body then failed.
    if (worker->get_filesize() != 0 || worker->state() == worker_state::finished) {
        facts_.filesize = worker->get_filesize();
        show(video_step::length_known);
    }
    if (running()) {
        wait_for(
            *worker, wait_kind::progress, [&] { return !(worker->downloaded() / 100 < 1 && running()); },
            [&] {
                front_.view.show_fraction(worker->downloaded() / 100);
                track();
            });
        wait_for(
            *worker, wait_kind::steady, [&] { return !running(); }, track);
    }
    if (const auto end = download_ended(*worker))
        return *end;
    // A file that took the name meanwhile is kept: the download then went beside it.
    facts_.name = worker->saved_as().substr(worker->saved_as().rfind('/') + 1);
    facts_.path = joined_path(front_.folder, facts_.name);
    worker.reset();
    show(video_step::downloaded);
    return video_end::fetched;
}

template <typename Worker>
std::optional<video_end> video_pipeline::download_ended(const Worker& worker) {
    facts_.progress = worker.progress();
    facts_.why = worker.why();
    switch (worker.state()) {
    case worker_state::stopped:
        show(video_step::download_stopped);
        return video_end::stopped;
    case worker_state::failed:
        show(video_step::download_failed);
        return video_end::not_fetched;
    default:
        return std::nullopt;
    }
}

// The stream's result is named at its end, after its container: until then the name is the stem, chosen so that
// none of its possible results is another video's file.
video_end video_pipeline::fetch_stream() {
    const std::string here = front_.folder_is_working_directory ? std::string() : front_.folder;
    const std::string title = flat_file_name(facts_.record.title);
    facts_.name = free_stream_stem(here, title, stream_video_endings(), facts_.url);
    facts_.path = joined_path(front_.folder, facts_.name);
    facts_.part = stream_part_path(facts_.path);
    show(video_step::saving);
    if (front_.choices.keep_downloaded()) {
        for (const std::string& ending : stream_video_endings()) {
            const recorded_page there = page_recorded_at(facts_.path + ending);
            if (there.kind == recorded_page::known && there.page == facts_.url) {
                facts_.name += ending;
                facts_.path += ending;
                facts_.already_there = true;
                show(video_step::already_there);
                return video_end::fetched;
            }
        }
    }
    download_options options = front_.choices.download();
    options.referer = facts_.record.referer;
    const stream_link link{facts_.record.link, facts_.record.referer,
                           facts_.record.kind == media_kind::hls ? stream_kind::hls : stream_kind::dash, facts_.url};
    const std::unique_ptr<stream_download> worker =
        download_stream(link, front_.folder, facts_.name, front_.limits, options);
    show(video_step::downloading);
    const auto running = [&] { return worker->state() == worker_state::running; };
    const auto track = [&] { front_.view.show_progress(worker->progress()); };
    wait_for(
        *worker, wait_kind::steady, [&] { return worker->segments().total != 0 || !running(); }, track);
    if (running()) {
        // The bar follows the bytes against the length, an estimate until every segment has come.
        wait_for(
            *worker, wait_kind::progress, [&] { return !running(); },
            [&] {
                const download_progress now = worker->progress();
                if (now.total && *now.total > 0)
                    front_.view.show_fraction(static_cast<double>(now.arrived) / static_cast<double>(*now.total));
                front_.view.show_progress(now);
            });
    }
    if (const auto end = download_ended(*worker))
        return *end;
    // A finished stream download always names its video first.
    const std::string saved = worker->outputs().front();
    // The length is known for sure only now, that of the file as it was joined.
    struct stat st {};
    facts_.filesize = static_cast<long long>((::lstat(saved.c_str(), &st) == 0 ? st.st_size : 0) / 1024);
    show(video_step::length_known);
    // Not kept where the file system cannot: the stem is then chosen as before.
    record_origin_at(saved, facts_.record.link, facts_.url);
    facts_.name = saved.substr(saved.rfind('/') + 1);
    facts_.path = joined_path(front_.folder, facts_.name);
    facts_.notice = worker->notice();
    // Each file as the front end names the video, in its own folder.
    for (const std::string& output : worker->outputs())
        facts_.outputs.push_back(joined_path(front_.folder, output.substr(output.rfind('/') + 1)));
    show(video_step::downloaded);
    return video_end::fetched;
}

// A failed or stopped conversion keeps the downloaded file: it may be the only copy.
video_end video_pipeline::convert_file() {
    show(video_step::converting);
    convert converter(facts_.path, front_.choices.converted_extension(), front_.choices.converter_command(),
                      facts_.record.title);
    converter.start();
    wait_for(converter, wait_kind::steady, [&] { return converter.state() != worker_state::running; });
    facts_.why = converter.why();
    if (converter.poll_status() == 1) {
        show(video_step::converter_not_started);
        return video_end::conversion_failed;
    }
    if (converter.state() == worker_state::stopped) {
        show(video_step::conversion_stopped);
        return video_end::stopped;
    }
    if (converter.state() == worker_state::failed) {
        show(video_step::conversion_failed);
        return video_end::conversion_failed;
    }
    facts_.converted = converter.output;
    show(video_step::converted);
    // Only a file that can stand in for the video: never the video itself, nor nothing.
    if (front_.choices.delete_after_converting() && can_replace_input(facts_.path, converter.output) &&
        unlink(facts_.path.c_str()) == 0)
        show(video_step::source_deleted);
    return video_end::converted;
}

}  // namespace klipsa
