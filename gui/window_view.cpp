#include "window_view.h"

#include "text/console.h"
#include "failure/failure_reason.h"
#include "status_text.h"
#include "system/system_error_text.h"
#include "text/translation.h"

namespace klipsa {
namespace {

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
    if (text != gtk_label_get_text(label))
        gtk_label_set_text(label, text.c_str());
}

void window_view::show(video_step step, const video_facts& facts) {
    switch (step) {
    case video_step::resolving:
        show_status("");
        break;
    case video_step::unresolved:
        if (single_)
            window_.show_text(_("Wrong URL / unsupported video portal"));
        show_status(failure_reason(facts.why));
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
        break;
    case video_step::downloading:
        status_.emplace(window_.widget("dstatus_label"));
        if (single_)
            window_.show_fraction(0);
        window_.show_text(single_ ? std::string(_("Downloading video..."))
                                  : fill(_("Downloading video %(number)s"), {{"number", number_}}));
        break;
    case video_step::length_known:
        print_line(
            fill(single_ ? filesize_template : _(filesize_template), {{"filesize", std::to_string(facts.filesize)}}));
        break;
    case video_step::download_stopped:
    case video_step::download_failed:
    case video_step::downloaded:
        show_download_end(step, facts);
        break;
    default:
        show_conversion(step, facts);
    }
}

void window_view::show_download_end(video_step step, const video_facts& facts) {
    status_.reset();
    if (step == video_step::download_failed) {
        print_line(fill(_("Download failed: %(reason)s"), {{"reason", failure_words(facts.why)}}));
        if (single_)
            window_.show_text(_("Download failed"));
        show_status(failure_reason(facts.why));
    } else if (step == video_step::downloaded) {
        window_.show_fraction(1);
        window_.show_text(single_ ? std::string(_("Download finished."))
                                  : fill(_("Finished download #%(number)s"), {{"number", number_}}));
        show_status(fill(_("Saved as %(file)s"), {{"file", facts.path}}));
    } else {
        show_status(kept_words(facts.progress));
    }
}

void window_view::show_conversion(video_step step, const video_facts& facts) {
    switch (step) {
    case video_step::converting:
        window_.show_text(_("Converting file"));
        break;
    case video_step::converter_not_started:
        print_line(fill(_("Could not start the converter: %(reason)s"), {{"reason", failure_words(facts.why)}}));
        window_.show_text(_("Could not start the converter"));
        show_status(failure_reason(facts.why));
        break;
    case video_step::conversion_stopped:
        print_line(fill(_("The conversion was stopped; %(filename)s was kept"), {{"filename", facts.path}}));
        break;
    case video_step::conversion_failed:
        print_line(fill(_("The conversion failed (%(reason)s); %(filename)s was kept"),
                        {{"reason", failure_words(facts.why)}, {"filename", facts.path}}));
        window_.show_text(_("Conversion failed, the video file was kept"));
        show_status(failure_reason(facts.why));
        break;
    case video_step::converted:
        window_.show_text(_("Converted file."));
        show_status(fill(_("Saved as %(file)s"), {{"file", facts.converted}}));
        break;
    case video_step::source_deleted:
        print_line(_("Deleted input (.flv) file"));
        break;
    default:
        break;
    }
}

}  // namespace klipsa
