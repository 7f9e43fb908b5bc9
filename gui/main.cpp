/*
 * Starts the window program: the version question is settled first, then the GTK+ version, the
 * translation and the glade file, and after these the window is built and the main loop run. A
 * problem found on the way is printed and gives exit code 1.
 */
#include "text/console.h"
#include "system/handles.h"
#include "system/service_config.h"
#include "gui.h"
#include "text/translation.h"
#include "text/version.h"

#include <string>

int main(int argc, char** argv) {
    using namespace klipsa;
    // Answered before GTK+ starts, so it needs no display.
    if (asks_for_version({argv + 1, argv + argc})) {
        // The window's own name; the About dialog shows the same version.
        print_line(std::string("xklipsa ") + build::version);
        return 0;
    }
    if (const gchar* problem = gtk_check_version(2, 0, 0)) {
        print_line(std::string("xklipsa needs version 2 of GTK+: ") + problem);
        return 1;
    }
    gtk_init(&argc, &argv);
    setup_translation();
    const std::string gladefile = locate_resource("xklipsa.glade", false);
    // Opened just to prove it readable; the temporary handle is gone again at the end of the
    // condition.
    if (!file_ptr(std::fopen(gladefile.c_str(), "r"))) {
        print_line(fill(_("Could not open %(gladefile)s"), {{"gladefile", gladefile}}));
        return 1;
    }
    try {
        gui program(gladefile);
        gtk_main();
    } catch (const startup_failure& failure) {
        print_line(failure.what());
        return 1;
    }
    return 0;
}
