#pragma once

#include "http/time_limits.h"
#include "work/polled_worker.h"

#include <string>

namespace klipsa {

// Fetches the picture a page names for its video, on a thread of its own:
// `status` 0 with `bytes` the whole picture, or 1 for any fault, a picture
// larger than most_bytes included. A stop ends it within a tenth of a second.
class poster_fetch final : public polled_worker {
public:
    static constexpr size_t most_bytes = 2u << 20;

    poster_fetch(std::string address, std::string referer, time_limits limits);
    ~poster_fetch();

    void run() override;

    // Read only once poll_status() is 0.
    std::string bytes;

private:
    const std::string address_;
    const std::string referer_;
    const time_limits limits_;
};

}  // namespace klipsa
