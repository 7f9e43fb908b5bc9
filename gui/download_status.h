#pragma once

#include "download/download.h"
#include "rules/transfer_rate.h"

#include <gtk/gtk.h>

#include <chrono>
#include <string>

namespace klipsa {

// Keeps a label telling what a running download has brought and how fast,
// or how long it waits to try again. Emptied when it goes.
class download_status {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds update_interval{500};

    // `title`, when given, goes with what is told, after it, so the numbers are never the part cut off.
    explicit download_status(GtkWidget* label, std::string title = {}) : label_(label), title_(std::move(title)) {}
    ~download_status() { gtk_label_set_text(GTK_LABEL(label_), ""); }
    download_status(const download_status&) = delete;
    download_status& operator=(const download_status&) = delete;

    // Call as often as you like; the label changes at most once per update_interval.
    void poll(const download_progress& progress, clock::time_point now = clock::now());

private:
    GtkWidget* label_;
    const std::string title_;
    rate_meter meter_;
    bool shown_ = false;
    clock::time_point last_{};
};

}  // namespace klipsa
