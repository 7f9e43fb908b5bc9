#include "gui.h"

#include "desktop_notice.h"
#include "files/address_list.h"
#include "system/handles.h"
#include "system/paths.h"
#include "text/console.h"
#include "text/translation.h"

namespace klipsa {

void gui::menu_file_open_clicked(GtkWidget*) {
    GtkWidget* chooser = widget("filechooserdialog");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), home_directory().c_str());
    gtk_widget_show(chooser);
}

void gui::fc_open_clicked(GtkWidget*) {
    if (!listdownloading)
        download_list();
}

void gui::fc_cancel_clicked(GtkWidget*) { gtk_widget_hide(widget("filechooserdialog")); }

gboolean gui::on_filechooserdialog_delete(GtkWidget*, GdkEvent*) {
    gtk_widget_hide(widget("filechooserdialog"));
    return TRUE;
}

void gui::download_list() {
    listdownloading = true;
    GtkWidget* chooser = widget("filechooserdialog");
    const std::string folder = config.get("general", "save_videos_in");
    if (!enter_download_folder(folder)) {
        listdownloading = false;
        return;
    }
    gtk_widget_hide(chooser);
    show_fraction(0);
    const gchar_ptr chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
    if (!chosen) {
        print_line(_("No list file chosen"));
        show_text(_("No list file chosen"));
        listdownloading = false;
        return;
    }
    const std::string path = chosen.get();
    print_line(fill("%(list)s selected", {{"list", path}}));
    print_line("-----");
    set_running(true);
    show_text(_("Downloading a list..."));

    const auto give_up = [&](const std::string& reason) {
        print_line(fill(_("Cannot read the list file %(list)s: %(reason)s"), {{"list", path}, {"reason", reason}}));
        show_text(_("Cannot read the list file"));
    };
    address_list lines(path, list_rules::every_line);
    if (!lines.problem().empty()) {
        give_up(lines.problem());
    } else {
        int handled = 0;
        int successful = 0;
        std::string link;
        for (;;) {
            show_fraction(0);
            show_text(_("Fetching video information..."));
            if (!lines.next(link))
                break;
            print_line("----");
            print_line(fill(_("Trying to download %(link)s"), {{"link", link}}));
            const int number = handled + 1;
            const pipeline_result result = video_pipeline(link, flow_kind::list, number, folder);
            if (result == pipeline_result::succeeded) {
                ++successful;
            } else if (result == pipeline_result::stopped) {
                print_line(_("Download stopped"));
            } else {
                if (result == pipeline_result::unresolved)
                    print_line(_("Wrong URL / unsupported video portal"));
                show_text(fill(_("Download #%(number)s failed"), {{"number", std::to_string(number)}}));
            }
            ++handled;
            print_line("----");
            if (stop_asked)
                break;
        }
        if (!lines.problem().empty())
            give_up(lines.problem());
        else
            show_text(fill(_("%(successful)s of %(all)s successful"),
                           {{"successful", std::to_string(successful)}, {"all", std::to_string(handled)}}));
    }
    set_running(false);
    listdownloading = false;
    announce_end(*this, path);
    print_line("-----");
}

}  // namespace klipsa
