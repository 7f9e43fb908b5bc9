/*
 * Connects the video pipeline to a terminal. terminal_video gives the pipeline three helpers: a
 * view that prints each step, a wait that polls until work is done, and choices answered from the
 * job. The resolution's block goes to standard output, while the progress line and the download's
 * messages go to standard error. With JSON output the block is left out and one line is written
 * once the pipeline has ended. The view keeps state between steps, such as the file name and the
 * redraw time, so it is made anew for each address.
 */
#include "terminal_download.h"

#include "text/console.h"
#include "json_report.h"
#include "terminal_width.h"
#include "rules/transfer_rate.h"
#include "text/transfer_status.h"
#include "text/translation.h"

#include <sys/stat.h>

#include <cstdio>
#include <thread>

namespace klipsa {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The pause between two looks at the work, and so about how late its end is noticed.
constexpr auto poll_interval = 20ms;
constexpr auto redraw_interval = 250ms;

void report(const std::string& line) { print_error_line(line); }

void redraw(const std::string& line) { redraw_error_line(line); }

// lstat does not follow a symbolic link, so a link whose target is gone still counts as there.
bool part_is_there(const std::string& part) {
    struct stat st {};
    return lstat(part.c_str(), &st) == 0;
}

// Waits on the calling thread. done() is asked before the first step, so work that is already
// finished costs neither a step nor a pause, and no step follows the done() that ends the wait.
class terminal_wait final : public worker_wait {
public:
    void until(const std::function<bool()>& done, wait_kind, const std::function<void()>& step) override {
        while (!done()) {
            if (step)
                step();
            std::this_thread::sleep_for(poll_interval);
        }
    }
};

// Answers the pipeline's questions from the job without asking the user anything. It keeps a
// reference, so the job has to outlive it.
class terminal_choices final : public video_choices {
public:
    explicit terminal_choices(const terminal_job& job) : job_(job) {}
    download_options download() override { return job_.options; }
    bool convert_after_download() override { return job_.convert; }
    std::string converted_extension() override { return job_.convert_filename_extension; }
    std::string converter_command() override { return job_.convertcmd; }
    // The terminal program has no option for this: the downloaded file stays beside the converted
    // one.
    bool delete_after_converting() override { return false; }
    // --force turned round: without it a video that is already there is kept.
    bool keep_downloaded() override { return !job_.force; }

private:
    const terminal_job& job_;
};

// Prints what happens to one video. show() receives the steps and show_progress() the figures
// between them; every message that can meet a drawn progress line goes through
// report_over_progress or follows end_progress, so the two do not share a line.
class terminal_view final : public video_view {
public:
    terminal_view(bool show_progress, bool blocks) : show_progress_(show_progress), blocks_(blocks) {}

    void show(video_step step, const video_facts& facts) override;
    // Left empty because the progress line is drawn from the fuller figures given to
    // show_progress.
    void show_fraction(double) override {}
    void show_progress(const download_progress& now) override {
        // Before the time test, and also without a progress line, so a log file is told of the
        // resumed download as well.
        tell_resume(now);
        if (show_progress_ && clock_type::now() >= next_redraw_) {
            redraw(progress_now(now));
            // Counted from the time the redraw was due, not from when it happened, so a redraw 15
            // ms late does not push back the next one.
            next_redraw_ += redraw_interval;
        }
    }

private:
    void show_resolution(video_step step, const video_facts& facts);
    // The progress line of this moment, as the terminal shows it.
    std::string progress_now(const download_progress& progress) {
        const auto now = clock_type::now();
        // The rate and the time left count only what this run brings, from its first byte.
        const uint64_t this_run = progress.arrived - progress.resumed;
        if (this_run > 0)
            meter_.sample(now, this_run);
        // Asked anew for each line, so a resized window counts from the next redraw.
        const size_t columns = terminal_columns();
        if (progress.waiting_until)
            return cut_to_columns(retry_status(progress.wait_left(now), progress.attempt, progress.attempts), columns);
        const uint64_t total = progress.total.value_or(0);
        // All that this run has to bring, on the same scale as the meter's samples: with a total
        // of 100, 60 resumed and 70 arrived, rest is 40 and the sample 10. An unknown total is 0
        // here, and the comparison keeps 0 - 60 from wrapping round to a huge unsigned number.
        const uint64_t rest = total > progress.resumed ? total - progress.resumed : 0;
        return progress_line_within(columns, progress.arrived, total, meter_.bytes_per_second(), meter_.time_left(rest),
                                    segment_status(progress.segments_done, progress.segments_total));
    }
    // A line of its own in place of the progress line, which the next redraw puts back below it.
    void report_over_progress(const std::string& line) {
        // redraw leaves the cursor on the line, so the "\n" is what keeps this message from being
        // drawn over.
        if (show_progress_) {
            redraw(line);
            std::fputc('\n', stderr);
        } else {
            report(line);
        }
    }
    void tell_resume(const download_progress& now) {
        // Told once for each view, at the first figures that show a resumed part.
        if (told_resume_ || now.resumed == 0)
            return;
        told_resume_ = true;
        report_over_progress(fill(_("Continuing %(filename)s at %(arrived)s of %(total)s"),
                                  {{"filename", name_},
                                   {"arrived", format_size(now.resumed)},
                                   {"total", format_size(now.total.value_or(0))}}));
    }
    void end_progress(const download_progress& last) {
        // A short download may end before show_progress was ever called, so the resumption is told
        // here if it has not been yet.
        tell_resume(last);
        if (show_progress_) {
            // Drawn whatever next_redraw_ says, so the line left on the screen shows the last
            // figures; the "\n" then frees the next line for the result.
            redraw(progress_now(last));
            std::fputc('\n', stderr);
        }
    }

    const bool show_progress_;
    const bool blocks_;  // the resolution's block on standard output
    rate_meter meter_;
    clock_type::time_point next_redraw_{};
    // Set at the saving step and read by tell_resume, so that step has to come before the first
    // figures.
    std::string name_;
    bool told_resume_ = false;
};

// A block is opened by resolving, which returns early, and closed by whichever step follows. A
// stopped resolution takes the default case, so its block is closed with no text in it.
void terminal_view::show_resolution(video_step step, const video_facts& facts) {
    switch (step) {
    case video_step::resolving:
        print_line("----");
        print_line(fill("URL           : %(url)s", {{"url", facts.url}}));
        return;
    case video_step::resolved:
        print_line(fill(_("Download link : %(dlink)s"), {{"dlink", facts.record.link}}));
        print_line(fill("Videoname     : %(vname)s", {{"vname", facts.record.title}}));
        break;
    case video_step::unresolved:
        print_line(_("Could not fetch the wanted line. Wrong URL or unsupported video portal!"));
        break;
    default:
        break;
    }
    print_line("----");
}

void terminal_view::show(video_step step, const video_facts& facts) {
    switch (step) {
    case video_step::resolving:
    case video_step::resolve_stopped:
    case video_step::unresolved:
    case video_step::resolved:
        if (blocks_)
            show_resolution(step, facts);
        break;
    case video_step::not_created:
        // A folder that takes no file is the whole reason, said once.
        report(facts.why.what == failure_kind::folder_not_writable
                   ? failure_words(facts.why)
                   : fill(_("Could not create the file %(filename)s: %(reason)s"),
                          {{"filename", facts.path}, {"reason", failure_words(facts.why)}}));
        break;
    case video_step::saving:
        name_ = facts.name;
        break;
    case video_step::already_there:
        report(fill(_("Already downloaded: %(filename)s"), {{"filename", facts.name}}));
        break;
    case video_step::downloading:
        // Makes the first progress line due at once and starts the 250 ms rhythm from here.
        next_redraw_ = clock_type::now();
        break;
    case video_step::downloaded:
        // The progress line is ended before any message, here and in the two cases below; a
        // message printed first would land on it.
        end_progress(facts.progress);
        if (const std::string notice = stream_notice_words(facts.notice, facts.outputs); !notice.empty())
            report(notice);
        report(fill(_("Saved %(filename)s"), {{"filename", facts.path}}));
        break;
    case video_step::download_stopped:
        end_progress(facts.progress);
        // A part that no later run could continue is not kept.
        if (part_is_there(facts.part))
            report(fill(_("Download stopped; run the same command again to continue %(filename)s"),
                        {{"filename", facts.path}}));
        else
            report(fill(_("Download stopped; nothing of %(filename)s was kept"), {{"filename", facts.path}}));
        break;
    case video_step::download_failed:
        end_progress(facts.progress);
        report(fill(_("Download failed: %(reason)s"), {{"reason", failure_words(facts.why)}}));
        break;
    // Both mean that the download itself succeeded, so the message names the file that remains.
    case video_step::converter_not_started:
    case video_step::conversion_failed:
        report(fill(_("The conversion failed (%(reason)s); %(filename)s was kept"),
                    {{"reason", failure_words(facts.why)}, {"filename", facts.path}}));
        break;
    case video_step::converted:
        report(fill(_("Converted to %(filename)s"), {{"filename", facts.converted}}));
        break;
    default:
        break;
    }
}

}  // namespace

video_end terminal_video(const std::string& url, const terminal_job& job) {
    // Stands in when the job brings no flag, so the pipeline has one to read in either case;
    // static keeps it alive beyond this call.
    static const std::atomic<bool> never{false};
    // The view, the wait and the choices are declared before the pipeline that is given them, and
    // so are destroyed after it.
    terminal_view view(job.show_progress, job.json == nullptr);
    terminal_wait wait;
    terminal_choices choices(job);
    video_pipeline pipeline({view, wait, choices, job.interrupted ? *job.interrupted : never, {}, {}, job.folder});
    const video_end end = job.download ? pipeline.run(url) : pipeline.resolve(url);
    if (job.json) {
        // The object and its "\n" go out in one write and are flushed, as a stream to a pipe is
        // normally buffered: a script sees each result when its address is done, not at the end of
        // the run.
        const std::string line = json_report(end, pipeline.facts()) + "\n";
        std::fwrite(line.data(), 1, line.size(), job.json);
        std::fflush(job.json);
    }
    return end;
}

}  // namespace klipsa
