#pragma once

#include <thread>
#include <utility>

namespace klipsa {

// The one thread of a worker: started at most once, joined when it goes, so
// it never outlives the fields it writes. Declare it last in the worker, so
// it is joined before the other members are destroyed.
class worker_thread {
public:
    worker_thread() = default;
    ~worker_thread() { join(); }
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

    // Later calls do nothing: each worker runs once.
    template <typename Work>
    void start(Work&& work) {
        if (!thread_.joinable() && !started_) {
            started_ = true;
            thread_ = std::thread(std::forward<Work>(work));
        }
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    bool started() const { return started_; }

private:
    std::thread thread_;
    bool started_ = false;
};

}  // namespace klipsa
