/*
 * Downloads the videos of a list one after another, either from a chosen file or from the rows
 * that failed before. Both ways give run_entries a callback that yields the next address and its
 * row, so they share the loop that runs, counts and marks the entries. listdownloading is raised
 * first and lowered on each way out, while set_running encloses the downloading alone.
 */
#include "list_download.h"

#include "gui.h"

#include "desktop_notice.h"
#include "files/address_list.h"
#include "system/handles.h"
#include "system/paths.h"
#include "text/console.h"
#include "text/translation.h"

namespace klipsa {

void list_download::run() {
    window_.listdownloading = true;
    GtkWidget* chooser = window_.widget("filechooserdialog");
    const std::string folder = window_.config.get("general", "save_videos_in");
    // The chooser is still open on this way out, as it is hidden only once the folder has been
    // entered.
    if (!window_.enter_download_folder(folder)) {
        window_.listdownloading = false;
        return;
    }
    gtk_widget_hide(chooser);
    window_.show_fraction(0);
    const gchar_ptr chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
    if (!chosen) {
        print_line(_("No list file chosen"));
        window_.show_text(_("No list file chosen"));
        window_.listdownloading = false;
        return;
    }
    const std::string path = chosen.get();
    print_line(fill("%(list)s selected", {{"list", path}}));
    print_line("-----");
    window_.entries.clear();
    gtk_widget_show(window_.widget("list_box"));
    window_.set_running(true);
    window_.show_text(_("Downloading a list..."));

    const auto give_up = [&](const std::string& reason) {
        print_line(fill(_("Cannot read the list file %(list)s: %(reason)s"), {{"list", path}, {"reason", reason}}));
        window_.show_text(_("Cannot read the list file"));
    };
    address_list lines(path, list_rules::every_line);
    if (!lines.problem().empty()) {
        give_up(lines.problem());
    } else {
        // An address is asked for only when its turn comes, so a read problem can turn up after
        // some videos are done. That is why problem() is asked again after the loop, and its
        // message then replaces the summary.
        run_entries(
            [&](std::string& link, int& row) {
                if (!lines.next(link))
                    return false;
                row = window_.entries.add(link);
                return true;
            },
            folder);
        if (!lines.problem().empty())
            give_up(lines.problem());
        else
            show_summary();
    }
    window_.set_running(false);
    window_.listdownloading = false;
    announce_end(window_, path);
    print_line("-----");
}

void list_download::run_again() {
    window_.listdownloading = true;
    const std::string folder = window_.config.get("general", "save_videos_in");
    if (!window_.enter_download_folder(folder)) {
        window_.listdownloading = false;
        return;
    }
    // A list fixed before the run: an entry that fails again is marked failed once more, but is
    // not taken up twice in the same run.
    const std::vector<int> rows = window_.entries.failed_rows();
    for (const int row : rows)
        window_.entries.set_state(row, _("Waiting"));
    print_line(_("The failed entries of the list, again"));
    print_line("-----");
    window_.show_fraction(0);
    window_.set_running(true);
    window_.show_text(_("Downloading a list..."));
    // Captured by reference, so it advances between calls: with rows 2 and 5 the callback gives 2,
    // then 5, then false.
    size_t next = 0;
    run_entries(
        [&](std::string& link, int& row) {
            if (next == rows.size())
                return false;
            row = rows[next++];
            link = window_.entries.address(row);
            return true;
        },
        folder);
    show_summary();
    window_.set_running(false);
    window_.listdownloading = false;
    announce_end(window_, _("The failed entries of the list"));
    print_line("-----");
}

void list_download::run_entries(const next_entry& next, const std::string& folder) {
    std::string link;
    int row = -1;
    for (;;) {
        // Also done before the call that finds no further entry; the text is then replaced by the
        // summary or the read problem.
        window_.show_fraction(0);
        window_.show_text(_("Fetching video information..."));
        if (!next(link, row))
            break;
        print_line("----");
        print_line(fill(_("Trying to download %(link)s"), {{"link", link}}));
        const int number = handled_ + 1;
        const video_end end = window_.run_video(link, flow_kind::list, number, folder, row);
        // A conversion that failed still counts: the video is there.
        window_.entries.set_failed(row, !video_saved(end));
        if (video_saved(end)) {
            ++successful_;
        } else if (end == video_end::stopped) {
            print_line(_("Download stopped"));
        } else {
            if (end == video_end::unresolved)
                print_line(_("Wrong URL / unsupported video portal"));
            window_.show_text(fill(_("Download #%(number)s failed"), {{"number", std::to_string(number)}}));
        }
        ++handled_;
        print_line("----");
        // Checked after the entry is counted: a stop during the third entry, with two saved before
        // it, gives 2 of 3, whatever the length of the list.
        if (window_.stop_asked)
            break;
    }
}

void list_download::show_summary() const {
    window_.show_text(fill(_("%(successful)s of %(all)s successful"),
                           {{"successful", std::to_string(successful_)}, {"all", std::to_string(handled_)}}));
}

}  // namespace klipsa
