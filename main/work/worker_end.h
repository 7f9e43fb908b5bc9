#pragma once

#include "failure/failure.h"

#include <atomic>
#include <utility>

namespace klipsa {

// How a worker ended; `running` until its last write.
enum class worker_state { running, finished, failed, stopped };

// How a worker ended and why, as the front end polls it. The worker's thread
// writes it once, last: finish() stores the end with release order, so a
// reader whose acquire read of state() sees the end also sees the failure.
class worker_end {
public:
    worker_state state() const { return state_.load(std::memory_order_acquire); }
    // Why it failed or stopped; read only once state() has left running.
    const failure_value& why() const { return why_; }

    void finish(worker_state end, failure_value why) {
        why_ = std::move(why);
        state_.store(end, std::memory_order_release);
    }

private:
    failure_value why_;
    std::atomic<worker_state> state_{worker_state::running};
};

}  // namespace klipsa
