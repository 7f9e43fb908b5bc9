/*
 * Turns the text of a DASH manifest into a video and an audio track. read_dash_manifest bounds and
 * parses the text, then manifest_walk goes through the periods in order, picks one representation
 * of each kind by bandwidth and appends its pieces to the tracks. Refusals deep in the walk are
 * thrown as refused_manifest and become a plain result at the end, so callers look at `refused`
 * instead of catching. The walk borrows nodes from the parsed document, which must outlive it.
 */
#include "stream/dash_manifest.h"

#include "stream/dash_nodes.h"
#include "stream/dash_segment_list.h"
#include "stream/dash_template.h"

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

using namespace dash_nodes;

enum class media_kind { other, video, audio };

// Compares prefixes, as codec strings carry a profile after the name: "mp4a.40.2" matches "mp4a".
// For a list such as "avc1.4d401f,mp4a.40.2" the first entry decides, so it is not audio.
bool audio_codec(const std::string& codec) {
    static const char* const audio[] = {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "mp3", "alac", "dtsc"};
    return std::any_of(std::begin(audio), std::end(audio),
                       [&](const char* a) { return codec.compare(0, std::strlen(a), a) == 0; });
}

// The declared type decides first, then a picture height, and the codecs only when both say
// nothing. So "application/mp4" without a height but with the codec "mp4a.40.2" is audio. With no
// hint at all the result is `other`, which run leaves out.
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

// A representation with the values it is ranked by. The nodes belong to the document; a null
// representation means that none has been found yet.
struct candidate {
    const xmlNode* set = nullptr;
    const xmlNode* representation = nullptr;
    uint64_t bandwidth = 0;
    uint64_t height = 0;
    uint64_t width = 0;
};

// What a period hands down to the representations inside it: base address, length and template.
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

    const xmlNode* root_;
    const std::string address_;
    // One counter for both tracks and all periods, so the bound on segments holds for the manifest
    // as a whole.
    piece_sink sink_;
};

// Appends the pieces of one representation to the track. Base addresses and templates are built
// from the outside in: period, adaptation set, representation.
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
    // A template found at any of the three levels wins over a list; with neither, the base address
    // itself is the media, fetched as one file.
    if (info.present) {
        add_template(info, base, id, chosen.bandwidth, period.duration, track, sink_);
    } else if (list) {
        add_segment_list(list, base, track, sink_);
    } else {
        add_whole_file(base, period.duration, track, sink_);
    }
    // Marks where a new period begins in the track. If 12 pieces were there before, pieces[12] is
    // the first new one; the size check covers a period that added none, where that index would be
    // past the end.
    if (!first_period && track.pieces.size() > before)
        track.pieces[before].discontinuity = true;
}

dash_reading manifest_walk::run() {
    // Also covers a document without a root element, since named is false for null.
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
        // The length comes from the period's own duration, else from the start of the next period,
        // else from the end of the presentation. In a manifest of PT90S with periods starting at
        // PT0S and PT30S and no durations of their own, they last 30 and 60 seconds. If nothing
        // fits, it stays at -1.
        if (const auto own = iso_duration(attribute(period.node, "duration").value_or("")))
            period.duration = *own;
        else if (p + 1 < periods.size() && iso_duration(attribute(periods[p + 1], "start").value_or("")))
            period.duration = *iso_duration(*attribute(periods[p + 1], "start")) - start;
        else if (whole)
            period.duration = *whole - start;
        candidate video, audio;
        for (const xmlNode* set : children(period.node, "AdaptationSet")) {
            for (const xmlNode* representation : children(set, "Representation")) {
                // An attribute on the representation overrides the one on its adaptation set.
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
                // Compares bandwidth first and looks at height and width only on a tie: 3000000 at
                // 720 lines beats 2500000 at 1080. The strict comparison keeps the earlier of two
                // equal ones.
                if (!best.representation ||
                    std::tie(c.bandwidth, c.height, c.width) > std::tie(best.bandwidth, best.height, best.width))
                    best = c;
            }
        }
        if (!video.representation && !audio.representation)
            continue;
        // Taken before either track grows. Asked again after the video was added, it would be
        // false and the audio of the very first period would be marked as a discontinuity.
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
    // Checking one track is enough: sound alone is stored in out.video, and out.audio is filled
    // only beside a video representation.
    if (out.video.pieces.empty())
        refuse(stream_refusal::no_media);
    return out;
}

}  // namespace

// Adds up number and unit pairs: "PT1H2M3.5S" gives 3600 + 120 + 3.5 = 3723.5. Years count as 365
// days and months as 30, as no calendar date is known.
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
        // Refuses a unit without a number before it and a number without a unit after it.
        if (end == at || end == text.size())
            return std::nullopt;
        const std::optional<double> value = parse_number(text.substr(at, end - at));
        const char unit = text[end];
        // M is a month before the T and a minute after it, so "P1M" is 2592000 seconds and "PT1M"
        // is 60. The order of the tests matters: the later M is reached only once T has been seen.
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
    // "P" and "PT" pass the loop without a single value and are refused here.
    if (!any || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

dash_reading read_dash_manifest(std::string_view text, const std::string& address) {
    dash_reading out;
    // Must come before the parse: it bounds the work and keeps the length within the int that
    // xmlReadMemory takes.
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
        // Tracks built before the refusal are lost with the walk, so a refused reading has no
        // pieces.
        out.refused = refused.why;
        return out;
    }
}

}  // namespace klipsa
