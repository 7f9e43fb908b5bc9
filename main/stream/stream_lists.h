#pragma once

#include "settings/download_options.h"
#include "stream/segment_request.h"
#include "stream/stream_plan.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

// Before any segment: the stream's lists and keys fetched, and read into its tracks.
namespace klipsa::stream_lists {

inline constexpr size_t longest_key = 64;

struct fetched {
    std::string body;
    std::string address;  // after redirects
};

// One list or key, retried as a segment is; throws failed_step.
fetched fetch_small(const std::string& url, size_t most, const fetch_setup& setup, const download_options& options,
                    const std::atomic<bool>& stop);

// Throws the failed_step that words why the stream is not downloaded.
[[noreturn]] void refuse(const stream_refused& refused);

// Whether a list's first bytes are an HLS playlist's.
bool looks_like_hls(std::string_view text);

// The track of the media playlist at `url`; refused as the list is.
stream_track media_track(const std::string& url, const fetch_setup& setup, const download_options& options,
                         const std::atomic<bool>& stop);

}  // namespace klipsa::stream_lists
