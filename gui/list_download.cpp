#include "list_download.h"

#include "gui.h"

#include "text/console.h"
#include "desktop_notice.h"
#include "system/handles.h"
#include "system/system_error_text.h"
#include "text/translation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klipsa {
namespace {

// One line of the list file, without its "\n"; nothing at the end of the
// file or on a read error (errno tells which).
class line_reader {
public:
    explicit line_reader(std::FILE* file) : file_(file) {}
    bool next(std::string& line) {
        char* raw = buffer_.release();
        errno = 0;
        const ssize_t got = getline(&raw, &capacity_, file_);
        buffer_.reset(raw);
        if (got < 0)
            return false;
        line.assign(raw, static_cast<size_t>(got));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return true;
    }

private:
    std::FILE* file_;
    malloc_ptr<char> buffer_;
    size_t capacity_ = 0;
};

// Opening a FIFO without a writer would block the interface, and a device
// may never end: only a regular file is taken. Empty with `problem` set on failure.
file_ptr open_list_file(const std::string& path, std::string& problem) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        problem = error_text(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = _("not a regular file");
        return nullptr;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        problem = error_text(errno);
        return nullptr;
    }
    file_ptr file(fdopen(fd.get(), "r"));
    if (!file) {
        problem = error_text(errno);
        return nullptr;
    }
    fd.release();
    return file;
}

}  // namespace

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
    std::string problem;
    const file_ptr list = open_list_file(path, problem);
    if (!list) {
        give_up(problem);
    } else {
        line_reader lines(list.get());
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
        if (std::ferror(list.get()))
            give_up(error_text(errno));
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
