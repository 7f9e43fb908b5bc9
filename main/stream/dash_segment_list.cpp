#include "stream/dash_segment_list.h"

#include "http/url.h"

#include <algorithm>

namespace klipsa::dash_nodes {

void add_segment_list(const xmlNode* list, const std::string& base, stream_track& track, piece_sink& sink) {
    const uint64_t timescale = std::max<uint64_t>(number_attribute(list, "timescale", 1), 1);
    const double each = static_cast<double>(number_attribute(list, "duration", 0)) / static_cast<double>(timescale);
    if (const xmlNode* initialization = child(list, "Initialization")) {
        stream_piece init;
        init.init = true;
        init.uri = resolve_reference(base, attribute(initialization, "sourceURL").value_or(""));
        if (const auto range = attribute(initialization, "range"))
            init.range = span_of(*range);
        sink.add(track, std::move(init));
    }
    for (const xmlNode* url : children(list, "SegmentURL")) {
        stream_piece piece;
        piece.uri = resolve_reference(base, attribute(url, "media").value_or(""));
        if (const auto range = attribute(url, "mediaRange"))
            piece.range = span_of(*range);
        piece.duration = each;
        sink.add(track, std::move(piece));
    }
}

void add_whole_file(const std::string& base, double period_duration, stream_track& track, piece_sink& sink) {
    stream_piece piece;
    piece.uri = base;
    piece.duration = std::max(period_duration, 0.0);
    sink.add(track, std::move(piece));
}

}  // namespace klipsa::dash_nodes
