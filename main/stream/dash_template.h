#pragma once

#include "stream/dash_nodes.h"

#include <optional>
#include <string>

namespace klipsa::dash_nodes {

// SegmentTemplate attributes, each inherited from the level above unless given.
struct template_info {
    std::optional<std::string> media, initialization;
    std::optional<uint64_t> start_number, timescale, duration, time_offset;
    const xmlNode* timeline = nullptr;
    bool present = false;
};

// `above` with what the SegmentTemplate `node` (none: nullptr) gives.
template_info merged_template(const template_info& above, const xmlNode* node);

// The init section and segments a SegmentTemplate addresses, by its SegmentTimeline or else by its duration over
// the period's (seconds; below 0 when unknown).
void add_template(const template_info& info, const std::string& base, const std::string& id, uint64_t bandwidth,
                  double period_duration, stream_track& track, piece_sink& sink);

}  // namespace klipsa::dash_nodes
