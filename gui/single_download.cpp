/*
 * Runs one download from the address field to its end inside the signal handler, which returns
 * only when video_pipeline has. set_running(true) and set_running(false) enclose the pipeline; the
 * returns for a folder that cannot be entered or an empty address come before them and leave the
 * running state alone.
 */
#include "gui.h"

#include "text/console.h"
#include "desktop_notice.h"
#include "text/translation.h"

namespace klipsa {

gboolean gui::download_single(GtkWidget*, GdkEvent*) {
    const std::string url = gtk_entry_get_text(GTK_ENTRY(widget("entry_url")));
    const std::string folder = config.get("general", "save_videos_in");
    if (!enter_download_folder(folder))
        return TRUE;
    show_fraction(0);
    show_text(_("Fetching video information..."));
    if (url.empty()) {
        show_text(_("No URL specified"));
        return TRUE;
    }
    print_line("----");
    print_line(fill(_("Trying to download %(url)s"), {{"url", url}}));
    show_fraction(0);
    set_running(true);
    if (video_pipeline(url, flow_kind::single, 1, folder) == pipeline_result::stopped) {
        print_line(_("Download stopped"));
        show_text(_("Download stopped"));
    }
    set_running(false);
    announce_end(*this, url);
    print_line("----");
    return TRUE;
}

}  // namespace klipsa
