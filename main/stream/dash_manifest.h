#pragma once

#include "stream/stream_plan.h"

#include <optional>
#include <string>
#include <string_view>

namespace klipsa {

// What to fetch of a static DASH manifest: the best video representation and the best audio one, each as the
// init section and segments of every period in turn. `audio` has no pieces when the video carries its sound
// or the manifest has no audio.
struct dash_reading {
    stream_refused refused;
    stream_track video;
    stream_track audio;
};

// Reads an MPD; relative addresses are made absolute against `address`, the manifest's own address after
// redirects, through the BaseURL elements on the way. Refuses a live manifest (type="dynamic"), one with
// ContentProtection (DRM), and one over the bounds.
dash_reading read_dash_manifest(std::string_view text, const std::string& address);

// A media or initialization template of SegmentTemplate with its identifiers filled in: $RepresentationID$,
// $Number$, $Bandwidth$, $Time$ (each number optionally with a width, as $Number%05d$) and $$.
std::string filled_template(std::string_view pattern, const std::string& representation, uint64_t number,
                            uint64_t bandwidth, uint64_t time);

// An xs:duration such as "PT1H2M3.5S", in seconds; nullopt when it is not one.
std::optional<double> iso_duration(std::string_view text);

}  // namespace klipsa
