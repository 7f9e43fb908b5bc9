#pragma once

#include "download_status.h"
#include "gui.h"
#include "poster_fetch.h"
#include "video_pipeline.h"

#include <memory>
#include <optional>
#include <string>

namespace klipsa {

// The window's texts of one video: the single flow's, or the list flow's for
// video `number`, whose row in the list under the bar is `row` (-1 for none).
// While the video downloads, its title is in the window's title and the page's
// picture of it, once fetched, beside the bar.
class window_view final : public video_view {
public:
    window_view(gui& window, flow_kind kind, int number, int row = -1)
        : window_(window),
          single_(kind == flow_kind::single),
          number_(std::to_string(number)),
          row_(row) {}

    void show(video_step step, const video_facts& facts) override;
    void show_fraction(double fraction) override { window_.show_fraction(fraction); }
    void show_progress(const download_progress& now) override {
        poll_poster();
        if (status_)
            status_->poll(now);
    }

private:
    void show_download_end(video_step step, const video_facts& facts);
    void show_conversion(video_step step, const video_facts& facts);
    // The line under the bar, once no download_status keeps it.
    void show_status(const std::string& text) const;
    void show_saved(const std::string& path);
    void show_row(const std::string& state, const std::string& reason = "") const;
    void start_poster(const video_record& record);
    // Shows the picture once it has come; one that fails is not shown.
    void poll_poster();

    gui& window_;
    const bool single_;
    const std::string number_;
    const int row_;
    std::string title_;
    std::optional<download_status> status_;
    std::unique_ptr<poster_fetch> poster_;
};

}  // namespace klipsa
