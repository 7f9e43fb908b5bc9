#pragma once

#include "download_status.h"
#include "gui.h"
#include "video_pipeline.h"

#include <optional>
#include <string>

namespace klipsa {

// The window's texts of one video: the single flow's, or the list flow's for video `number`.
class window_view final : public video_view {
public:
    window_view(const gui& window, flow_kind kind, int number)
        : window_(window),
          single_(kind == flow_kind::single),
          number_(std::to_string(number)) {}

    void show(video_step step, const video_facts& facts) override;
    void show_fraction(double fraction) override { window_.show_fraction(fraction); }
    void show_progress(const download_progress& now) override {
        if (status_)
            status_->poll(now);
    }

private:
    void show_download_end(video_step step, const video_facts& facts);
    void show_conversion(video_step step, const video_facts& facts);
    // The line under the bar, once no download_status keeps it.
    void show_status(const std::string& text) const;

    const gui& window_;
    const bool single_;
    const std::string number_;
    std::optional<download_status> status_;
};

}  // namespace klipsa
