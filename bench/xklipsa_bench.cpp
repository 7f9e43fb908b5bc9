// The graphical program's single download, run as a user starts it, with the
// process's CPU time and the progress bar's updates counted.
//   xklipsa_bench GLADEFILE SERVICES PAGE_URL HOME
// Prints a small table: wall seconds, CPU seconds and share, updates per second.
#include "gui.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void count_update(GObject*, GParamSpec*, gpointer counter) { ++*static_cast<long*>(counter); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: xklipsa_bench GLADEFILE HOST:PORT PAGE_URL HOME\n");
        return 2;
    }
    setenv("HOME", argv[4], 1);
    gtk_init(&argc, &argv);
    klipsa::service_hosts hosts;
    hosts.video = argv[2];
    hosts.resolver = argv[2];
    klipsa::gui program(argv[1], hosts);
    long updates = 0;
    g_signal_connect(program.widget("dprogressbar"), "notify::fraction", G_CALLBACK(count_update), &updates);
    gtk_entry_set_text(GTK_ENTRY(program.widget("entry_url")), argv[3]);

    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    gtk_button_clicked(GTK_BUTTON(program.widget("mainDownload_button")));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;

    std::printf("| wall s | CPU s | CPU share of one core | progress updates per s |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| %.1f | %.2f | %.2f %% | %.0f |\n", wall, cpu, 100.0 * cpu / wall, updates / wall);
    return 0;
}
