#pragma once

#include "gui.h"
#include "video_pipeline.h"

namespace klipsa {

// Waits for a worker while the window stays alive: its events are handled
// between the polls, a list's progress more often than a single video's.
class window_wait final : public worker_wait {
public:
    explicit window_wait(flow_kind kind) : kind_(kind) {}
    void until(const std::function<bool()>& done, wait_kind kind, const std::function<void()>& step) override;

private:
    const flow_kind kind_;
};

}  // namespace klipsa
