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
        int handled = 0;
        int successful = 0;
        std::string link;
        for (;;) {
            window_.show_fraction(0);
            window_.show_text(_("Fetching video information..."));
            if (!lines.next(link))
                break;
            print_line("----");
            print_line(fill(_("Trying to download %(link)s"), {{"link", link}}));
            const int number = handled + 1;
            const pipeline_result result = window_.run_video(link, flow_kind::list, number, folder);
            if (result == pipeline_result::succeeded) {
                ++successful;
            } else if (result == pipeline_result::stopped) {
                print_line(_("Download stopped"));
            } else {
                if (result == pipeline_result::unresolved)
                    print_line(_("Wrong URL / unsupported video portal"));
                window_.show_text(fill(_("Download #%(number)s failed"), {{"number", std::to_string(number)}}));
            }
            ++handled;
            print_line("----");
            if (window_.stop_asked)
                break;
        }
        if (!lines.problem().empty())
            give_up(lines.problem());
        else
            window_.show_text(fill(_("%(successful)s of %(all)s successful"),
                                   {{"successful", std::to_string(successful)}, {"all", std::to_string(handled)}}));
    }
    window_.set_running(false);
    window_.listdownloading = false;
    announce_end(window_, path);
    print_line("-----");
}

}  // namespace klipsa
