#include "stream/dash_template.h"

#include "http/url.h"
#include "stream/dash_manifest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace klipsa {
namespace dash_nodes {

template_info merged_template(const template_info& above, const xmlNode* node) {
    template_info out = above;
    if (!node)
        return out;
    out.present = true;
    if (auto v = attribute(node, "media"))
        out.media = v;
    if (auto v = attribute(node, "initialization"))
        out.initialization = v;
    if (attribute(node, "startNumber"))
        out.start_number = number_attribute(node, "startNumber", 1);
    if (attribute(node, "timescale"))
        out.timescale = number_attribute(node, "timescale", 1);
    if (attribute(node, "duration"))
        out.duration = number_attribute(node, "duration", 0);
    if (attribute(node, "presentationTimeOffset"))
        out.time_offset = number_attribute(node, "presentationTimeOffset", 0);
    if (const xmlNode* timeline = child(node, "SegmentTimeline"))
        out.timeline = timeline;
    return out;
}

void add_template(const template_info& info, const std::string& base, const std::string& id, uint64_t bandwidth,
                  double period_duration, stream_track& track, piece_sink& sink) {
    if (!info.media)
        refuse(stream_refusal::malformed, "SegmentTemplate without media");
    const uint64_t timescale = std::max<uint64_t>(info.timescale.value_or(1), 1);
    const uint64_t start = info.start_number.value_or(1);
    if (info.initialization) {
        stream_piece init;
        init.uri = resolve_reference(base, filled_template(*info.initialization, id, start, bandwidth, 0));
        init.init = true;
        sink.add(track, std::move(init));
    }
    uint64_t number = start;
    auto segment = [&](uint64_t time, uint64_t length) {
        stream_piece piece;
        piece.uri = resolve_reference(base, filled_template(*info.media, id, number++, bandwidth, time));
        piece.duration = static_cast<double>(length) / static_cast<double>(timescale);
        sink.add(track, std::move(piece));
    };
    if (info.timeline) {
        const std::vector<const xmlNode*> entries = children(info.timeline, "S");
        uint64_t time = info.time_offset.value_or(0);
        const double period_end = period_duration >= 0 ? static_cast<double>(time) + period_duration * timescale : -1;
        for (size_t i = 0; i < entries.size(); ++i) {
            const xmlNode* s = entries[i];
            time = number_attribute(s, "t", time);
            const uint64_t length = number_attribute(s, "d", 0);
            if (length == 0)
                refuse(stream_refusal::malformed, "S without d");
            int64_t repeat = 0;
            if (const auto r = attribute(s, "r")) {
                char* stop = nullptr;
                repeat = std::strtoll(r->c_str(), &stop, 10);
                if (r->empty() || *stop != '\0' || repeat < -1)
                    refuse(stream_refusal::malformed, "S r");
            }
            if (repeat == -1) {
                // Repeated until the next S or the end of the period.
                const auto next = i + 1 < entries.size() ? attribute(entries[i + 1], "t") : std::nullopt;
                const double end = next ? static_cast<double>(decimal(*next).value_or(0)) : period_end;
                if (end < 0)
                    refuse(stream_refusal::malformed, "S r=-1 without an end");
                const double count = std::ceil((end - static_cast<double>(time)) / static_cast<double>(length));
                repeat = count > 0 ? static_cast<int64_t>(std::min(count, 1e9)) - 1 : 0;
            }
            if (static_cast<uint64_t>(repeat) >= most_stream_segments)
                refuse(stream_refusal::too_large);
            for (int64_t k = 0; k <= repeat; ++k) {
                segment(time, length);
                time += length;
            }
        }
        return;
    }
    if (!info.duration || *info.duration == 0)
        refuse(stream_refusal::malformed, "SegmentTemplate without duration or SegmentTimeline");
    if (period_duration < 0)
        refuse(stream_refusal::malformed, "no duration for the period");
    const double each = static_cast<double>(*info.duration) / static_cast<double>(timescale);
    const double count = std::ceil(period_duration / each - 1e-9);
    if (count > static_cast<double>(most_stream_segments))
        refuse(stream_refusal::too_large);
    for (uint64_t k = 0; k < static_cast<uint64_t>(count); ++k) {
        const uint64_t time = info.time_offset.value_or(0) + k * *info.duration;
        segment(time, *info.duration);
    }
}

}  // namespace dash_nodes

std::string filled_template(std::string_view pattern, const std::string& representation, uint64_t number,
                            uint64_t bandwidth, uint64_t time) {
    std::string out;
    size_t at = 0;
    while (at < pattern.size()) {
        const size_t open = pattern.find('$', at);
        if (open == std::string_view::npos) {
            out += pattern.substr(at);
            break;
        }
        out += pattern.substr(at, open - at);
        const size_t close = pattern.find('$', open + 1);
        if (close == std::string_view::npos) {
            out += pattern.substr(open);
            break;
        }
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        at = close + 1;
        if (name.empty()) {
            out += '$';
            continue;
        }
        if (name == "RepresentationID") {
            out += representation;
            continue;
        }
        const size_t percent = name.find('%');
        const std::string_view identifier = name.substr(0, percent);
        const bool known = identifier == "Number" || identifier == "Bandwidth" || identifier == "Time";
        const uint64_t value = identifier == "Number" ? number : identifier == "Bandwidth" ? bandwidth : time;
        // %0<width>d, %<width>d or %d
        bool formed = true;
        size_t width = 0;
        if (percent != std::string_view::npos) {
            std::string_view format = name.substr(percent + 1);
            if (!format.empty() && format.front() == '0')
                format.remove_prefix(1);
            formed = !format.empty() && format.back() == 'd';
            if (formed)
                format.remove_suffix(1);
            for (const char c : format) {
                formed = formed && c >= '0' && c <= '9' && width < 64;
                width = width * 10 + static_cast<size_t>(c - '0');
            }
        }
        if (!known || !formed) {
            out += pattern.substr(open, close - open + 1);  // not an identifier: kept as written
            continue;
        }
        const std::string digits = std::to_string(value);
        if (digits.size() < width)
            out.append(width - digits.size(), '0');
        out += digits;
    }
    return out;
}

}  // namespace klipsa
