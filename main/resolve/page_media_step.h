#pragma once

#include "http/time_limits.h"
#include "resolve/resolver.h"

#include <atomic>
#include <string>

namespace klipsa {

// The video of the page itself, for an address the site paths could not
// resolve: the address's own answer when it is media, else the media the
// page declares, each link confirmed by a GET that carries the page as
// Referer. Throws failed_step with why nothing was found, exchange_stopped on `stop`.
video_record media_of_page(const std::string& url, const time_limits& limits, const std::atomic<bool>& stop);

}  // namespace klipsa
