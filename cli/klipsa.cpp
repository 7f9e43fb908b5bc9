/*
 * Runs the terminal program: it reads the arguments, gathers the addresses and hands them one
 * after another to terminal_video, then turns the results into an exit status. There are two paths
 * through main. Without --download the addresses are only resolved; with it the output folder, the
 * Ctrl-C handler and the settings are prepared first, and one job serves all addresses. The flag
 * set by the signal handler is shared with the download through a pointer in the job. With --json,
 * standard output is moved aside before any address is handled.
 */
#include "command_line.h"
#include "files/address_list.h"
#include "settings/terminal_settings.h"
#include "text/console.h"
#include "system/paths.h"
#include "signal_handler.h"
#include "system/system_error_text.h"
#include "terminal_download.h"
#include "terminal_width.h"
#include "text/translation.h"
#include "text/version.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

using namespace klipsa;

// Written by the signal handler and read by the running download and by main's loop; it is never
// set back to false.
std::atomic<bool> interrupted{false};
// A signal handler may touch only lock-free atomics: a lock held by the interrupted code would
// never be released.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The first Ctrl-C asks the download to stop; a second one ends the program at once.
void on_interrupt(int) { interrupted.store(true); }

// SA_RESETHAND puts the default action back as the first signal is delivered, which is why the
// second Ctrl-C ends the process without on_interrupt being called.
void catch_interrupt() { on_signal(SIGINT, on_interrupt, SA_RESETHAND); }

// The shell's convention for a program ended by a signal: 128 + 2 = 130, the number print_usage
// promises.
constexpr int interrupted_status = 128 + SIGINT;

// Returns the status for main to pass on: 2 sets a mistyped command line apart from 1, a run that
// failed.
int usage_problem(const std::string& problem) {
    const std::string line = fill(_("klipsa: %(problem)s (see klipsa --help)"), {{"problem", problem}});
    std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
}

// The text promises exit statuses and defaults that main and job_for carry out, so they have to
// change together.
void print_usage() {
    print_lines(
        _("Usage: klipsa [OPTION]... [URL]...\n"
          "Prints the direct link to the video file and the title of the video\n"
          "for each video page address URL, in order.\n"
          "\n"
          "Each address goes first where it always went: a YouTube page to YouTube,\n"
          "any other to the link-resolver service. When that finds nothing, klipsa\n"
          "reads the page itself (over http or https, its certificate checked) for\n"
          "the video it declares, or takes the address as the video when it is one.\n"
          "\n"
          "  -i, --input-file FILE also take the addresses in FILE, one a line;\n"
          "                        a FILE of - is standard input\n"
          "  -d, --download        also download each video, into the working folder;\n"
          "                        a video already there from the same page is kept\n"
          "      --force           download it again all the same\n"
          "      --output-dir DIR  download into DIR instead\n"
          "      --convert         run the converter of ~/.xklipsarc on each download;\n"
          "                        a video whose conversion fails is kept\n"
          "      --limit-rate RATE  download at most RATE bytes per second, 500k, 0.5M\n"
          "                        or 1G (k is 1024), 0 for no limit; max_rate of\n"
          "                        ~/.xklipsarc otherwise\n"
          "      --json            print one JSON object a line for each address in\n"
          "                        place of its block; the exit status is then 1 also\n"
          "                        when an address cannot be resolved\n"
          "  -h, --help            show this help and exit\n"
          "      --version         show the version and exit\n"
          "      --                end the options; every later argument is an address\n"
          "\n"
          "With --download the exit status is 0 when every video was downloaded (and\n"
          "converted, with --convert), 1 otherwise, and 130 after Ctrl-C, which keeps\n"
          "the partial download for the next run to continue."));
}

// The addresses of the command line, then those of each list; false after telling why a list cannot be read.
bool all_addresses(const command_line& line, std::vector<std::string>& addresses) {
    // Addresses typed after an --input-file still come before those of the list. Duplicates are
    // kept. On false, the addresses of the earlier lists are already in, and main gives up without
    // using them.
    addresses = line.addresses;
    for (const std::string& list : line.input_files) {
        std::string problem;
        if (!read_address_list(list, addresses, problem)) {
            print_error_line(
                fill(_("Cannot read the list file %(list)s: %(reason)s"), {{"list", list}, {"reason", problem}}));
            return false;
        }
    }
    return true;
}

// As mkdir -p does; false after telling why it cannot be made.
bool make_output_folder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A path that exists but is no folder may pass create_directories without an error, so the
    // result is checked as well.
    if (!error && !std::filesystem::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (!error)
        return true;
    print_error_line(fill(_("Could not create the folder %(folder)s: %(reason)s"),
                          {{"folder", folder}, {"reason", error_text(error.value())}}));
    return false;
}

// Builds the job for downloading: defaults first, then ~/.xklipsarc, then the command line, each
// over the one before. Without --download this is not called, so the settings file is not read
// then.
terminal_job job_for(const command_line& line) {
    const terminal_settings settings = read_settings_if_present(joined_path(home_directory(), ".xklipsarc"));
    for (const settings_notice& notice : settings.notices)
        print_line(settings_notice_text(notice));
    terminal_job job;
    job.download = true;
    job.folder = line.output_dir.value_or(".");
    job.options = with_settings(job.options, settings.download);
    // An explicit 0 is a value too: "--limit-rate 0" lifts a max_rate set in the file, while
    // leaving the option out keeps it.
    job.options.max_rate = line.limit_rate.value_or(settings.download.max_rate);
    // Standard error sent to a file or a pipe gets the messages but no line that is redrawn.
    job.show_progress = isatty(STDERR_FILENO) == 1;
    job.convert = line.convert;
    job.convertcmd = settings.convertcmd;
    job.convert_filename_extension = settings.convert_filename_extension;
    job.force = line.force;
    // Points to the flag of this file, which outlives every job.
    job.interrupted = &interrupted;
    return job;
}

// Standard output is kept for the JSON lines alone: whatever else the core
// prints there (a resolver's failure line) goes to standard error instead.
std::FILE* json_stream() {
    // Text still buffered would otherwise come out after the dup2 below, on standard error.
    std::fflush(stdout);
    // Takes a free descriptor from 3 up, clear of the three standard ones. Close-on-exec keeps a
    // program started later, such as the converter, from holding the script's pipe open.
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0)
        return nullptr;
    std::FILE* stream = fdopen(kept, "w");
    // Once fdopen has succeeded the stream owns the descriptor, so exactly one of fclose and close
    // may be called on failure.
    if (!stream || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (stream)
            std::fclose(stream);
        else
            close(kept);
        return nullptr;
    }
    return stream;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because parse_command_line already passes its error texts through the
    // translation.
    setup_translation();
    // Every argument is read before anything is fetched, so a mistyped option
    // costs no exchange with the services.
    const command_line line = parse_command_line({argv + 1, argv + argc});
    // An error wins over help: "--help --bogus" ends with status 2 and prints no usage.
    if (!line.error.empty())
        return usage_problem(line.error);
    if (line.help) {
        print_usage();
        return 0;
    }
    if (line.version) {
        print_line(version_line());
        return 0;
    }
    std::vector<std::string> addresses;
    if (!all_addresses(line, addresses))
        return 1;
    std::FILE* json = nullptr;
    if (line.json && !(json = json_stream())) {
        print_error_line(fill(_("Cannot write to standard output: %(reason)s"), {{"reason", error_text(errno)}}));
        return 1;
    }
    // Resolving only: the options about folder, rate, conversion and force have no effect here.
    // The handler is not installed on this path, so the flag stays false and the first Ctrl-C ends
    // the program.
    if (!line.download) {
        terminal_job job;
        job.json = json;
        job.interrupted = &interrupted;
        bool all_resolved = true;
        // The call stands to the left of &&, so a failed address does not keep the later ones from
        // being resolved.
        for (const std::string& url : addresses)
            all_resolved = terminal_video(url, job) == video_end::resolved && all_resolved;
        // The plain blocks are for people, and keep 0; a script reading JSON is told of a failure.
        return json && !all_resolved ? 1 : 0;
    }
    if (line.output_dir && !make_output_folder(*line.output_dir))
        return 1;
    // Installed only after the lists are read: read_to_end tries again after EINTR, so an earlier
    // handler would make the first Ctrl-C seem to do nothing while standard input is awaited.
    catch_interrupt();
    terminal_job job = job_for(line);
    job.json = json;
    if (job.show_progress)
        follow_terminal_width();
    bool all_done = true;
    for (const std::string& url : addresses) {
        const video_end end = terminal_video(url, job);
        // The flag is tested too because Ctrl-C may come just after a video is finished; the
        // remaining addresses are then skipped.
        if (end == video_end::stopped || interrupted.load())
            return interrupted_status;
        // A failed video does not end the loop, it only makes the status 1; so does a failed
        // conversion, though its video is kept.
        all_done = all_done && (end == video_end::fetched || end == video_end::converted);
    }
    return all_done ? 0 : 1;
}
