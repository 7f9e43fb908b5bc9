#pragma once

#include "stream/dash_nodes.h"

#include <string>

namespace klipsa::dash_nodes {

// The init section and segments a SegmentList names, against `base`.
void add_segment_list(const xmlNode* list, const std::string& base, stream_track& track, piece_sink& sink);

// SegmentBase or a bare BaseURL: the whole file at `base`, its init section and index included, as one piece of
// the period's duration (seconds; below 0 when unknown).
void add_whole_file(const std::string& base, double period_duration, stream_track& track, piece_sink& sink);

}  // namespace klipsa::dash_nodes
