/*
 * Turns a stream link into finished files on a worker thread: it reads the HLS playlist or DASH
 * manifest into one or two tracks, fetches their keys, decides whether an earlier run can be
 * continued, lets a segment_transfer fill the part files, then remuxes or renames them. fetch()
 * does this in one pass and run() turns its result or its exceptions into the final state. The
 * transfer writes the atomic counters that progress() reads from other threads. The lists of files
 * and the notice are plain members, set before the final state is published.
 */
#include "stream/stream_download.h"

#include "files/file_names.h"
#include "files/file_origin.h"
#include "http/url.h"
#include "rules/retry_policy.h"
#include "stream/dash_manifest.h"
#include "stream/hls_playlist.h"
#include "stream/remux.h"
#include "stream/segment_transfer.h"
#include "stream/stream_lists.h"
#include "stream/stream_parts.h"
#include "stream/stream_record.h"
#include "system/paths.h"
#include "system/service_config.h"
#include "text/translation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>

namespace klipsa {

using namespace stream_lists;
using namespace stream_parts;

// The stem is built from folder_, which works because folder_ is declared before stem_. No thread
// runs until start().
stream_download::stream_download(stream_link given, const std::string& folder, const std::string& title,
                                 time_limits limits, download_options options)
    : link(std::move(given)),
      folder_(absolute_path(folder)),
      stem_(joined_path(folder_, flat_file_name(title))),
      limits_(limits),
      options_(std::move(options)) {}

// Waits for the thread without asking it to stop, so a caller that wants a quick end calls
// request_stop() first.
stream_download::~stream_download() { thread_.join(); }

void stream_download::start() {
    thread_.start([this] { run(); });
}

std::string stream_part_path(const std::string& stem) { return part_name(stem, 0); }

// Each counter is loaded on its own, so the values may come from slightly different moments.
// Resumed bytes are capped at those arrived, which keeps a reader from seeing more resumed than
// there is.
download_progress stream_download::progress() const {
    download_progress now;
    now.arrived = arrived_.load(std::memory_order_acquire);
    now.resumed = std::min(resumed_.load(std::memory_order_acquire), now.arrived);
    // Zero means no length is known yet, and the total stays unset.
    if (const uint64_t length = length_.load(std::memory_order_acquire))
        now.total = length;
    now.attempt = attempt_.load(std::memory_order_acquire);
    // The first try counts too: 3 retries make 4 attempts.
    now.attempts = options_.retries + 1;
    if (const int64_t at = retry_at_.load(std::memory_order_acquire))
        now.waiting_until = download_progress::clock::time_point(std::chrono::milliseconds(at));
    const stream_segments counted = segments();
    now.segments_done = counted.done;
    now.segments_total = counted.total;
    return now;
}

stream_segments stream_download::segments() const {
    return {segments_done_.load(std::memory_order_acquire), segments_total_.load(std::memory_order_acquire)};
}

// Trouble before the transfer is thrown as failed_step; from the transfer on, it is returned as an
// outcome.
download_outcome stream_download::fetch() {
    fetch_setup setup;
    setup.agent = std::string("(x)klipsa (") + build::home_page + ")";
    setup.referer = link.referer;
    setup.limits = limits_;

    // The list, its tracks and their keys come first: a refused stream leaves nothing behind.
    const fetched first = fetch_small(link.url, longest_stream_list + 1, setup, options_, stop_);
    std::vector<stream_track> tracks;
    // A link of unknown kind is judged by the body that came; what does not look like HLS is read
    // as DASH.
    const bool hls = link.kind == stream_kind::hls || (link.kind == stream_kind::unknown && looks_like_hls(first.body));
    if (hls) {
        hls_reading reading = read_hls_playlist(first.body, first.address);
        if (reading.refused)
            refuse(reading.refused);
        if (reading.master) {
            const hls_choice choice = choose_hls_variant(reading.variants);
            tracks.push_back(media_track(choice.video, setup, options_, stop_));
            if (!choice.audio.empty())
                tracks.push_back(media_track(choice.audio, setup, options_, stop_));
        } else {
            tracks.push_back(std::move(reading.track));
        }
    } else {
        dash_reading reading = read_dash_manifest(first.body, first.address);
        if (reading.refused)
            refuse(reading.refused);
        tracks.push_back(std::move(reading.video));
        if (!reading.audio.pieces.empty())
            tracks.push_back(std::move(reading.audio));
    }
    // The outputs point into `tracks`, so that vector must not grow or move its elements from here
    // on.
    std::vector<track_output> outputs(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) {
        outputs[t].track = &tracks[t];
        for (const std::string& key_uri : tracks[t].key_uris) {
            fetched key = fetch_small(key_uri, longest_key, setup, options_, stop_);
            // An AES-128 key is exactly 16 bytes; a longer or shorter answer ends the download
            // before any part is opened.
            if (key.body.size() != 16)
                throw failed_step({failure_kind::described, 0, 0, _("The stream's key is not a key of AES-128")});
            outputs[t].keys.push_back(std::move(key.body));
        }
    }

    // Continued where the record of the same list says, else started over.
    stream_record record;
    record.address = escape_request_bytes(link.url);
    record.identity = identity_of(tracks);
    const std::string record_path = suffixed_path(stem_, ".stream.record");
    const auto found = read_record(record_path);
    bool resume = found && found->address == record.address && found->identity == record.identity &&
                  found->tracks.size() == tracks.size();
    // One unfit part makes every track start over. If the record claims 3000 bytes, a part of 3500
    // is continued after being cut to 3000, but one of 2900 is not. lstat does not follow links,
    // so a symbolic link in the part's place does not count as a regular file.
    for (size_t t = 0; t < tracks.size() && resume; ++t) {
        struct stat st {};
        resume = ::lstat(part_name(stem_, t).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 static_cast<uint64_t>(st.st_size) >= found->tracks[t].bytes &&
                 found->tracks[t].segments <= tracks[t].pieces.size();
    }
    for (size_t t = 0; t < tracks.size(); ++t) {
        track_output& out = outputs[t];
        out.path = part_name(stem_, t);
        out.fd = open_part(out.path, !resume);
        // The lock on the first part stands for the whole download and lasts as long as its
        // descriptor, which `outputs` holds until fetch() returns.
        if (t == 0 && ::flock(out.fd.get(), LOCK_EX | LOCK_NB) != 0)
            throw failed_step(
                {failure_kind::described, 0, 0, fill(_("%(file)s is being downloaded already"), {{"file", stem_}})});
        if (resume) {
            // Bytes after those the record claims are a segment cut by the stop: it is fetched again.
            out.next = found->tracks[t].segments;
            out.bytes = found->tracks[t].bytes;
            if (::ftruncate(out.fd.get(), static_cast<off_t>(out.bytes)) != 0)
                throw failed_step({failure_kind::cannot_write, errno, 0, out.path});
            // Read back from the file because the transfer fills these bytes only from segments it
            // writes, and here the first ones are already written.
            out.first_bytes = first_bytes_of(out.fd.get());
        }
    }
    // A new record claiming zero segments replaces any older one before the transfer starts. When
    // resuming, the record on disk stays valid until the next checkpoint rewrites it.
    if (!resume) {
        record.tracks.assign(tracks.size(), {});
        if (const int error = write_record(record_path, record))
            throw failed_step({failure_kind::cannot_write, error, 0, record_path});
    }

    // One MPEG-TS track is remuxed while it comes, so that its end waits for little more than the index.
    const std::string ffmpeg = find_ffmpeg();
    const std::string remuxed = suffixed_path(stem_, ".stream.remux");
    std::optional<piped_remux> early;
    if (!ffmpeg.empty() && outputs.size() == 1) {
        ::unlink(remuxed.c_str());
        early.emplace(ffmpeg, remuxed);
    }
    segment_transfer transfer(
        outputs, options_, setup,
        {{arrived_, length_, attempt_, retry_at_, stop_, resumed_}, segments_done_, segments_total_}, record_path,
        record, early ? &*early : nullptr);
    download_outcome outcome = transfer.run();
    if (outcome.end != worker_state::finished) {
        if (early) {
            early.reset();
            ::unlink(remuxed.c_str());
        }
        // Kept only when a later run has something to continue; parts that never got a segment are not worth a file.
        if (std::all_of(outputs.begin(), outputs.end(), [](const track_output& out) { return out.bytes == 0; })) {
            // Reached only when no track has any bytes, those of earlier runs included; a single
            // written segment in either track keeps all parts and the record.
            for (const track_output& out : outputs)
                ::unlink(out.path.c_str());
            ::unlink(record_path.c_str());
        }
        return outcome;
    }

    // Every byte is synced by the last checkpoint: now the names may claim them.
    std::vector<std::string> parts;
    parts.reserve(outputs.size());
    for (const track_output& out : outputs)
        parts.push_back(out.path);
    const container video = container_of(outputs[0].first_bytes);
    const bool join = outputs.size() > 1;
    // Separate tracks need joining whatever their container; a single track is remuxed only if it
    // is MPEG-TS, and otherwise just gets its final name.
    if (!ffmpeg.empty() && (join || video == container::ts)) {
        // If the early remux gave up or cannot finish, the loop below starts again from the
        // complete part.
        const bool remuxed_early =
            early && !early->given_up() && early->finish(outputs[0].fd.get(), outputs[0].bytes, stop_);
        early.reset();
        // MP4 is tried first and Matroska only after it fails. An early remux is taken on the
        // first pass, so it ends as .mp4.
        for (const char* format : {"mp4", "matroska"}) {
            if (!remuxed_early) {
                ::unlink(remuxed.c_str());
                if (!remux(ffmpeg, parts, remuxed, format, stop_))
                    continue;
            }
            // Each pass ends here: what the remux wrote is kept or the download fails.
            const unique_fd fd(::open(remuxed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            std::string target = stem_ + (format == std::string("mp4") ? ".mp4" : ".mkv");
            // Synced before it gets its final name. On failure here or in the move, the parts and
            // the record are still there.
            if (!fd || ::fdatasync(fd.get()) != 0)
                return {worker_state::failed, failure_value{failure_kind::rename_failed, errno, 0, target}};
            if (const int error = move_onto_free_name(remuxed, target, owner_page()))
                return {worker_state::failed, failure_value{failure_kind::rename_failed, error, 0, target}};
            sync_folder(target);
            for (const std::string& part : parts)
                ::unlink(part.c_str());
            ::unlink(record_path.c_str());
            outputs_ = {target};
            return outcome;
        }
        ::unlink(remuxed.c_str());
        // A stop also makes the remux fail, so it is told apart here, before the parts are
        // renamed; they and the record stay for a later run.
        if (stop_.load(std::memory_order_acquire))
            return {worker_state::stopped, failure_value{failure_kind::stopped}};
        notice_ = stream_notice::parts_kept;
    }
    // With the stem "Talk", the first track becomes "Talk" and the second "Talk.audio", each with
    // the ending of its own container.
    for (size_t t = 0; t < outputs.size(); ++t) {
        std::string target = stem_ + (t == 0 ? "" : ".audio") + extension_of(container_of(outputs[t].first_bytes));
        if (const int error = move_onto_free_name(outputs[t].path, target, owner_page()))
            return {worker_state::failed, failure_value{failure_kind::rename_failed, error, 0, target}};
        outputs_.push_back(target);
    }
    sync_folder(outputs_[0]);
    ::unlink(record_path.c_str());
    // With ffmpeg present, two tracks get here only after a failed join, and the notice is already
    // set.
    if (join && ffmpeg.empty())
        notice_ = stream_notice::two_files;
    return outcome;
}

// No standard exception or failed_step may leave the thread's function. A failed_step that carries
// a stop ends as stopped, not failed.
void stream_download::run() {
    download_outcome outcome;
    try {
        outcome = fetch();
    } catch (const failed_step& failed) {
        outcome = {failed.why.what == failure_kind::stopped ? worker_state::stopped : worker_state::failed, failed.why};
    } catch (const std::exception& error) {
        outcome = {worker_state::failed, failure_value{failure_kind::described, 0, 0, error.what()}};
    }
    // Comes last, since readers take the outputs and the notice once the state has left running.
    end_.finish(outcome.end, outcome.end == worker_state::finished ? failure_value{} : std::move(outcome.failed));
}

std::unique_ptr<stream_download> download_stream(const stream_link& link, const std::string& folder,
                                                 const std::string& title, const time_limits& limits,
                                                 const download_options& options) {
    // Held by pointer because the thread captures `this`: the object must stay at one address
    // while it runs.
    auto download = std::make_unique<stream_download>(link, folder, title, limits, options);
    download->start();
    return download;
}

}  // namespace klipsa
