/*
 * Turns each step of a video's way through the pipeline into what the user sees: console lines,
 * the window's text and fraction, the status line, the picture and the list row. show takes the
 * step, first collecting a picture that has arrived, and passes the end of a download to
 * show_download_end and the steps after it to show_conversion. single_ selects the wording of the
 * single flow, while row_ decides separately whether a list row is written. The picture is loaded
 * by a worker thread but put into the window here, by polling, on the thread that calls.
 */
#include "window_view.h"

#include "text/console.h"
#include "failure/failure_reason.h"
#include "poster_image.h"
#include "shown_text.h"
#include "status_text.h"
#include "system/paths.h"
#include "system/system_error_text.h"
#include "text/translation.h"

namespace klipsa {
namespace {

// The single flow prints these two templates as they stand, the list flow prints their
// translation, so a translation must keep the placeholder.
const char* const saving_template = "Saving file as \"%(filename)s\"...";
const char* const filesize_template = "Filesize: %(filesize)s KB";

// What the part keeps after a stop, and how to go on with it; nothing when no byte came.
std::string kept_words(const download_progress& progress) {
    if (progress.arrived == 0)
        return "";
    const std::string kept = desktop_size(progress.arrived);
    if (!progress.total)
        return fill(_("%(kept)s kept; Download continues it"), {{"kept", kept}});
    return fill(_("%(kept)s of %(total)s kept; Download continues it"),
                {{"kept", kept}, {"total", desktop_size(*progress.total)}});
}

}  // namespace

void window_view::show_status(const std::string& text) const {
    GtkLabel* label = GTK_LABEL(window_.widget("dstatus_label"));
    // An unchanged text is not set again, which spares the label a new layout.
    if (text != gtk_label_get_text(label))
        gtk_label_set_text(label, text.c_str());
}

void window_view::show_row(const std::string& state, const std::string& reason) const {
    // A negative row_ means that this view has no row in the list, so callers need not ask first.
    if (row_ >= 0)
        window_.entries.set_state(row_, state, reason);
}

void window_view::start_poster(const video_record& record) {
    if (!record.poster.empty()) {
        // Assigning over an earlier fetch destroys it, and its destructor stops and joins that
        // thread.
        poster_ = std::make_unique<poster_fetch>(record.poster, record.referer, window_.limits_);
        poster_->start();
    }
}

void window_view::poll_poster() {
    // -1 means that the fetch has not ended yet, so the next poll looks again.
    if (!poster_ || poster_->poll_status() == -1)
        return;
    if (poster_->poll_status() == 0)
        if (const pixbuf_ptr picture = small_picture(poster_->bytes)) {
            GtkWidget* image = window_.widget("dposter_image");
            // The image takes its own reference, so `picture` may be released at the end of this
            // block.
            gtk_image_set_from_pixbuf(GTK_IMAGE(image), picture.get());
            gtk_widget_show(image);
        }
    // Dropped after success and failure alike, so a picture is decoded once and a fault simply
    // leaves the place empty.
    poster_.reset();
}

// The file's name first and its folder after it, so that a line too long for the window loses the folder.
void window_view::show_saved(const std::string& path) {
    const gchar_ptr name(g_path_get_basename(path.c_str()));
    const gchar_ptr folder(g_path_get_dirname(path.c_str()));
    show_status(fill(_("Saved as %(name)s in %(folder)s"), {{"name", name.get()}, {"folder", folder.get()}}));
    // The status line can be cut by the window or replaced by a notice; the tooltip still gives
    // the path.
    gtk_widget_set_tooltip_text(window_.widget("dstatus_label"), shown_text(path, 4096).c_str());
    // The flow works in the download folder, so this is where the file went, however the setting names it.
    window_.saved_folder = current_directory();
    gtk_widget_set_sensitive(window_.widget("mainOpenFolder_button"), TRUE);
}

void window_view::show(video_step step, const video_facts& facts) {
    // This comes before the switch so that a late picture of the previous video is cleared by the
    // resolving step instead of appearing after it.
    poll_poster();
    switch (step) {
    case video_step::resolving:
        show_status("");
        // Null removes the tooltip, which may still hold the path of the file saved before.
        gtk_widget_set_tooltip_text(window_.widget("dstatus_label"), nullptr);
        // Nothing of the video before stays: a list's next entry may never get a title or a picture.
        window_.show_video_title("");
        gtk_image_clear(GTK_IMAGE(window_.widget("dposter_image")));
        gtk_widget_hide(window_.widget("dposter_image"));
        show_row(_("Fetching information"));
        break;
    case video_step::resolve_stopped:
        show_row(_("Stopped"));
        break;
    case video_step::resolved:
        // title_ is cleaned and cut to 200 characters for the status line; the list gets the raw
        // title, since set_column does its own cleaning with a limit of 500.
        title_ = shown_text(facts.record.title);
        window_.show_video_title(facts.record.title);
        if (row_ >= 0)
            window_.entries.set_title(row_, facts.record.title);
        start_poster(facts.record);
        break;
    case video_step::unresolved:
        if (single_)
            window_.show_text(_("Wrong URL / unsupported video portal"));
        show_status(failure_reason(facts.why));
        show_row(_("Failed"), failure_reason(facts.why));
        break;
    case video_step::saving:
        print_line(fill(single_ ? saving_template : _(saving_template), {{"filename", facts.path}}));
        break;
    case video_step::not_created:
        // A folder that takes no file is the whole reason, said once.
        print_line(facts.why.what == failure_kind::folder_not_writable
                       ? failure_words(facts.why)
                       : fill(_("Could not create the file %(filename)s: %(reason)s"),
                              {{"filename", facts.name}, {"reason", failure_words(facts.why)}}));
        if (single_)
            window_.show_text(_("Could not create the video file"));
        show_status(failure_reason(facts.why));
        show_row(_("Failed"), failure_reason(facts.why));
        break;
    case video_step::downloading:
        // status_ writes to the same label as show_status, and lives until show_download_end
        // resets it.
        status_.emplace(window_.widget("dstatus_label"), title_);
        show_row(_("Downloading"));
        if (single_)
            window_.show_fraction(0);
        window_.show_text(single_ ? std::string(_("Downloading video..."))
                                  : fill(_("Downloading video %(number)s"), {{"number", number_}}));
        break;
    case video_step::length_known:
        print_line(
            fill(single_ ? filesize_template : _(filesize_template), {{"filesize", std::to_string(facts.filesize)}}));
        break;
    // These three share one method because status_ has to end whichever way the download does.
    case video_step::download_stopped:
    case video_step::download_failed:
    case video_step::downloaded:
        show_download_end(step, facts);
        break;
    // A step not named above lands in show_conversion, which ignores those it does not know; a new
    // step therefore shows nothing until a case is added.
    default:
        show_conversion(step, facts);
    }
}

void window_view::show_download_end(video_step step, const video_facts& facts) {
    // Ended first, before the closing words go to the label it was given.
    status_.reset();
    if (step == video_step::download_failed) {
        print_line(fill(_("Download failed: %(reason)s"), {{"reason", failure_words(facts.why)}}));
        if (single_)
            window_.show_text(_("Download failed"));
        show_status(failure_reason(facts.why));
        show_row(_("Failed"), failure_reason(facts.why));
    } else if (step == video_step::downloaded) {
        window_.show_fraction(1);
        window_.show_text(single_ ? std::string(_("Download finished."))
                                  : fill(_("Finished download #%(number)s"), {{"number", number_}}));
        // This must precede the notice: show_saved sets the tooltip, the saved folder and the
        // button along with the status line, and the notice then replaces the line alone.
        show_saved(facts.path);
        // Where the stream's result is not the one file it should be, the line under the bar says so instead.
        const std::string notice = stream_notice_words(facts.notice, facts.outputs);
        if (!notice.empty()) {
            print_line(notice);
            show_status(notice);
        }
        // An empty notice leaves the reason column blank.
        show_row(_("Saved"), notice);
    } else {
        // Only download_stopped is left here. If no byte arrived, kept_words is empty and the
        // status line is cleared.
        show_status(kept_words(facts.progress));
        show_row(_("Stopped"), kept_words(facts.progress));
    }
}

void window_view::show_conversion(video_step step, const video_facts& facts) {
    switch (step) {
    case video_step::converter_not_started:
        print_line(fill(_("Could not start the converter: %(reason)s"), {{"reason", failure_words(facts.why)}}));
        window_.show_text(_("Could not start the converter"));
        show_status(failure_reason(facts.why));
        // The download itself succeeded, so the row says that the file is there, with the
        // converter's fault as the reason.
        show_row(_("Saved, not converted"), failure_reason(facts.why));
        break;
    case video_step::conversion_stopped:
        print_line(fill(_("The conversion was stopped; %(filename)s was kept"), {{"filename", facts.path}}));
        // The status line is left alone, so it goes on showing what the end of the download put
        // there.
        show_row(_("Stopped"));
        break;
    case video_step::conversion_failed:
        print_line(fill(_("The conversion failed (%(reason)s); %(filename)s was kept"),
                        {{"reason", failure_words(facts.why)}, {"filename", facts.path}}));
        window_.show_text(_("Conversion failed, the video file was kept"));
        // This replaces the "Saved as" line, but the tooltip still holds the path of the kept
        // video file.
        show_status(failure_reason(facts.why));
        show_row(_("Saved, not converted"), failure_reason(facts.why));
        break;
    case video_step::converting:
        show_row(_("Converting"));
        window_.show_text(_("Converting file"));
        break;
    case video_step::converted:
        window_.show_text(_("Converted file."));
        // From here the status line and tooltip name the converted file instead of the downloaded
        // one.
        show_saved(facts.converted);
        show_row(_("Converted"));
        break;
    case video_step::source_deleted:
        print_line(_("Deleted input (.flv) file"));
        break;
    default:
        break;
    }
}

}  // namespace klipsa
