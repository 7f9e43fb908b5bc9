#pragma once

#include "failure/failure.h"
#include "work/worker_end.h"
#include "work/worker_thread.h"

#include <atomic>
#include <utility>

namespace klipsa {

// What the front end polls and asks of a one-shot worker that reports a
// status: -1 while it works, then its outcome, stored last with release
// order so that a reader that sees it also sees every result written before.
// A derived worker calls join() first thing in its destructor, so the thread
// ends before the members it writes go.
class polled_worker {
public:
    polled_worker(const polled_worker&) = delete;
    polled_worker& operator=(const polled_worker&) = delete;

    // Runs run() on a thread of its own, once.
    void start() {
        thread_.start([this] { run(); });
    }
    virtual void run() = 0;

    int poll_status() const { return status.load(std::memory_order_acquire); }
    void request_stop() { stop_.store(true, std::memory_order_release); }
    // Whether a stop request ended the work; read after poll_status() has left -1.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    // How the work ended, told by the same release store as `status`.
    worker_state state() const { return poll_status() == -1 ? worker_state::running : end_.state(); }
    // Why it failed; read after state() has left running.
    const failure_value& why() const { return end_.why(); }

    std::atomic<int> status{-1};

protected:
    polled_worker() = default;
    ~polled_worker() = default;

    void join() { thread_.join(); }
    const std::atomic<bool>& stop_request() const { return stop_; }
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    void mark_stopped() { stopped_.store(true, std::memory_order_release); }
    // The last write of the work: its end state with why_, then `status` with release order.
    void finish(int outcome, worker_state end) {
        end_.finish(end, std::move(why_));
        status.store(outcome, std::memory_order_release);
    }

    // The failure the work builds up; finish() hands it over.
    failure_value why_;

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};
    worker_end end_;
    worker_thread thread_;
};

}  // namespace klipsa
