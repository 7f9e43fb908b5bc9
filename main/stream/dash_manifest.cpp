#include "stream/dash_manifest.h"

#include "http/url.h"
#include "text/text_utils.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

namespace klipsa {
namespace {

struct document_deleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct xml_text_deleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using document_ptr = std::unique_ptr<xmlDoc, document_deleter>;
using xml_text_ptr = std::unique_ptr<xmlChar, xml_text_deleter>;

// A refusal carried out of the walk over the manifest.
struct refused_manifest {
    stream_refused why;
};

[[noreturn]] void refuse(stream_refusal why, std::string detail = {}) {
    throw refused_manifest{{why, std::move(detail)}};
}

bool named(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::vector<const xmlNode*> children(const xmlNode* node, const char* name) {
    std::vector<const xmlNode*> out;
    if (!node)
        return out;
    for (const xmlNode* child = node->children; child; child = child->next)
        if (named(child, name))
            out.push_back(child);
    return out;
}

const xmlNode* child(const xmlNode* node, const char* name) {
    if (!node)
        return nullptr;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (named(c, name))
            return c;
    return nullptr;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
    if (!node)
        return std::nullopt;
    const xml_text_ptr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
}

std::string text_of(const xmlNode* node) {
    const xml_text_ptr value(xmlNodeGetContent(node));
    std::string text = value ? reinterpret_cast<const char*>(value.get()) : "";
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::optional<uint64_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t number_attribute(const xmlNode* node, const char* name, uint64_t fallback) {
    const auto text = attribute(node, name);
    if (!text)
        return fallback;
    const auto value = decimal(*text);
    if (!value)
        refuse(stream_refusal::malformed, name);
    return *value;
}

bool contains_element(const xmlNode* node, const char* name) {
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
        if (named(c, name) || contains_element(c, name))
            return true;
    return false;
}

// "a-b", both included.
byte_span span_of(const std::string& text) {
    const size_t dash = text.find('-');
    const auto first = decimal(text.substr(0, dash));
    const auto last = dash == std::string::npos ? std::nullopt : decimal(text.substr(dash + 1));
    if (!first || !last || *last < *first || *last == UINT64_MAX)
        refuse(stream_refusal::malformed, "range " + text);
    return {*first, *last - *first + 1};
}

// The base address of an element: its first BaseURL against the parent's.
std::string base_of(const xmlNode* node, const std::string& parent) {
    const xmlNode* base = child(node, "BaseURL");
    return base ? resolve_reference(parent, text_of(base)) : parent;
}

// SegmentTemplate attributes, each inherited from the level above unless given.
struct template_info {
    std::optional<std::string> media, initialization;
    std::optional<uint64_t> start_number, timescale, duration, time_offset;
    const xmlNode* timeline = nullptr;
    bool present = false;
};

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

enum class media_kind { other, video, audio };

bool audio_codec(const std::string& codec) {
    static const char* const audio[] = {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "mp3", "alac", "dtsc"};
    return std::any_of(std::begin(audio), std::end(audio),
                       [&](const char* a) { return codec.compare(0, std::strlen(a), a) == 0; });
}

media_kind kind_of(const std::string& content_type, const std::string& mime, const std::string& codecs, bool picture) {
    if (content_type == "video" || mime.compare(0, 6, "video/") == 0)
        return media_kind::video;
    if (content_type == "audio" || mime.compare(0, 6, "audio/") == 0)
        return media_kind::audio;
    if (picture)
        return media_kind::video;
    if (!codecs.empty())
        return audio_codec(codecs) ? media_kind::audio : media_kind::video;
    return media_kind::other;
}

struct candidate {
    const xmlNode* set = nullptr;
    const xmlNode* representation = nullptr;
    uint64_t bandwidth = 0;
    uint64_t height = 0;
    uint64_t width = 0;
};

struct period_frame {
    const xmlNode* node = nullptr;
    std::string base;
    double duration = -1;  // seconds; below 0 when unknown
    template_info segment_template;
};

class manifest_walk {
public:
    manifest_walk(const xmlNode* root, const std::string& address) : root_(root), address_(address) {}

    dash_reading run();

private:
    void add_representation(const period_frame& period, const candidate& chosen, stream_track& track,
                            bool first_period);
    void add_template(const template_info& info, const std::string& base, const std::string& id, uint64_t bandwidth,
                      double period_duration, stream_track& track);
    void add_piece(stream_track& track, stream_piece piece);

    const xmlNode* root_;
    const std::string address_;
    size_t segments_ = 0;
};

void manifest_walk::add_piece(stream_track& track, stream_piece piece) {
    if (!piece.init && ++segments_ > most_stream_segments)
        refuse(stream_refusal::too_large);
    track.duration += piece.duration;
    track.pieces.push_back(std::move(piece));
}

void manifest_walk::add_template(const template_info& info, const std::string& base, const std::string& id,
                                 uint64_t bandwidth, double period_duration, stream_track& track) {
    if (!info.media)
        refuse(stream_refusal::malformed, "SegmentTemplate without media");
    const uint64_t timescale = std::max<uint64_t>(info.timescale.value_or(1), 1);
    const uint64_t start = info.start_number.value_or(1);
    if (info.initialization) {
        stream_piece init;
        init.uri = resolve_reference(base, filled_template(*info.initialization, id, start, bandwidth, 0));
        init.init = true;
        add_piece(track, std::move(init));
    }
    uint64_t number = start;
    auto segment = [&](uint64_t time, uint64_t length) {
        stream_piece piece;
        piece.uri = resolve_reference(base, filled_template(*info.media, id, number++, bandwidth, time));
        piece.duration = static_cast<double>(length) / static_cast<double>(timescale);
        add_piece(track, std::move(piece));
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

void manifest_walk::add_representation(const period_frame& period, const candidate& chosen, stream_track& track,
                                       bool first_period) {
    const size_t before = track.pieces.size();
    const xmlNode* set = chosen.set;
    const xmlNode* representation = chosen.representation;
    const std::string base = base_of(representation, base_of(set, period.base));
    const std::string id = attribute(representation, "id").value_or("");
    const template_info info = merged_template(merged_template(period.segment_template, child(set, "SegmentTemplate")),
                                               child(representation, "SegmentTemplate"));
    const xmlNode* list = child(representation, "SegmentList");
    if (!list)
        list = child(set, "SegmentList");
    if (info.present) {
        add_template(info, base, id, chosen.bandwidth, period.duration, track);
    } else if (list) {
        const uint64_t timescale = std::max<uint64_t>(number_attribute(list, "timescale", 1), 1);
        const double each = static_cast<double>(number_attribute(list, "duration", 0)) / static_cast<double>(timescale);
        if (const xmlNode* initialization = child(list, "Initialization")) {
            stream_piece init;
            init.init = true;
            init.uri = resolve_reference(base, attribute(initialization, "sourceURL").value_or(""));
            if (const auto range = attribute(initialization, "range"))
                init.range = span_of(*range);
            add_piece(track, std::move(init));
        }
        for (const xmlNode* url : children(list, "SegmentURL")) {
            stream_piece piece;
            piece.uri = resolve_reference(base, attribute(url, "media").value_or(""));
            if (const auto range = attribute(url, "mediaRange"))
                piece.range = span_of(*range);
            piece.duration = each;
            add_piece(track, std::move(piece));
        }
    } else {
        // SegmentBase or a bare BaseURL: the whole file, its init section and index included.
        stream_piece piece;
        piece.uri = base;
        piece.duration = std::max(period.duration, 0.0);
        add_piece(track, std::move(piece));
    }
    if (!first_period && track.pieces.size() > before)
        track.pieces[before].discontinuity = true;
}

dash_reading manifest_walk::run() {
    if (!named(root_, "MPD"))
        refuse(stream_refusal::not_a_list);
    if (attribute(root_, "type").value_or("static") == "dynamic")
        refuse(stream_refusal::live);
    if (contains_element(root_, "ContentProtection"))
        refuse(stream_refusal::drm, "ContentProtection");
    const std::string base = base_of(root_, address_);
    const std::optional<double> whole = iso_duration(attribute(root_, "mediaPresentationDuration").value_or(""));
    const std::vector<const xmlNode*> periods = children(root_, "Period");
    dash_reading out;
    for (size_t p = 0; p < periods.size(); ++p) {
        period_frame period;
        period.node = periods[p];
        period.base = base_of(period.node, base);
        period.segment_template = merged_template({}, child(period.node, "SegmentTemplate"));
        const double start = iso_duration(attribute(period.node, "start").value_or("")).value_or(0);
        if (const auto own = iso_duration(attribute(period.node, "duration").value_or("")))
            period.duration = *own;
        else if (p + 1 < periods.size() && iso_duration(attribute(periods[p + 1], "start").value_or("")))
            period.duration = *iso_duration(*attribute(periods[p + 1], "start")) - start;
        else if (whole)
            period.duration = *whole - start;
        candidate video, audio;
        for (const xmlNode* set : children(period.node, "AdaptationSet")) {
            for (const xmlNode* representation : children(set, "Representation")) {
                const auto pick = [&](const char* name) {
                    return attribute(representation, name).value_or(attribute(set, name).value_or(""));
                };
                candidate c{set, representation, number_attribute(representation, "bandwidth", 0),
                            number_attribute(representation, "height", number_attribute(set, "height", 0)),
                            number_attribute(representation, "width", number_attribute(set, "width", 0))};
                const media_kind kind =
                    kind_of(attribute(set, "contentType").value_or(""), pick("mimeType"), pick("codecs"), c.height > 0);
                candidate& best = kind == media_kind::video ? video : audio;
                if (kind == media_kind::other)
                    continue;
                if (!best.representation ||
                    std::tie(c.bandwidth, c.height, c.width) > std::tie(best.bandwidth, best.height, best.width))
                    best = c;
            }
        }
        if (!video.representation && !audio.representation)
            continue;
        const bool first = out.video.pieces.empty() && out.audio.pieces.empty();
        if (video.representation) {
            add_representation(period, video, out.video, first);
            if (audio.representation)
                add_representation(period, audio, out.audio, first);
        } else {
            // Sound alone is the stream's one track.
            add_representation(period, audio, out.video, first);
        }
    }
    if (out.video.pieces.empty())
        refuse(stream_refusal::no_media);
    return out;
}

}  // namespace

std::optional<double> iso_duration(std::string_view text) {
    if (text.empty() || text.front() != 'P')
        return std::nullopt;
    double seconds = 0;
    bool in_time = false;
    bool any = false;
    size_t at = 1;
    while (at < text.size()) {
        if (text[at] == 'T') {
            in_time = true;
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
            ++end;
        if (end == at || end == text.size())
            return std::nullopt;
        const std::optional<double> value = parse_number(text.substr(at, end - at));
        const char unit = text[end];
        const double scale = unit == 'Y'               ? 365.0 * 86400
                             : unit == 'M' && !in_time ? 30.0 * 86400
                             : unit == 'W'             ? 7.0 * 86400
                             : unit == 'D'             ? 86400.0
                             : unit == 'H' && in_time  ? 3600.0
                             : unit == 'M'             ? 60.0
                             : unit == 'S' && in_time  ? 1.0
                                                       : -1.0;
        if (!value || scale < 0)
            return std::nullopt;
        seconds += *value * scale;
        any = true;
        at = end + 1;
    }
    if (!any || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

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

dash_reading read_dash_manifest(std::string_view text, const std::string& address) {
    dash_reading out;
    if (text.size() > longest_stream_list) {
        out.refused = {stream_refusal::too_large, {}};
        return out;
    }
    // No network, no entities expanded, no DTD loaded: the manifest is data from anyone.
    const document_ptr document(xmlReadMemory(text.data(), static_cast<int>(text.size()), address.c_str(), nullptr,
                                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document) {
        out.refused = {stream_refusal::not_a_list, {}};
        return out;
    }
    try {
        return manifest_walk(xmlDocGetRootElement(document.get()), address).run();
    } catch (const refused_manifest& refused) {
        out.refused = refused.why;
        return out;
    }
}

}  // namespace klipsa
