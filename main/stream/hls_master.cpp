#include "stream/hls_master.h"

#include "http/url.h"
#include "text/text_utils.h"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace klipsa {
namespace {

using namespace hls_text;

std::pair<uint64_t, uint64_t> resolution_of(const std::string& text) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        return {0, 0};
    const auto width = decimal(std::string_view(text).substr(0, x));
    const auto height = decimal(std::string_view(text).substr(x + 1));
    return {width.value_or(0), height.value_or(0)};
}

// Whether a CODECS list names a video codec; a list of audio codecs alone is an audio-only variant.
bool names_video(const std::string& codecs) {
    static const char* const audio[] = {"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac", "mp3", "alac", "dtsc", "dtse"};
    size_t at = 0;
    while (at <= codecs.size()) {
        const size_t comma = std::min(codecs.find(',', at), codecs.size());
        std::string codec(trimmed(std::string_view(codecs).substr(at, comma - at)));
        for (char& c : codec)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!codec.empty() &&
            std::none_of(std::begin(audio), std::end(audio), [&](const char* a) { return starts_with(codec, a); }))
            return true;
        at = comma + 1;
    }
    return false;
}

}  // namespace

hls_variant variant_of(const attributes& list, const std::string& uri) {
    hls_variant v;
    v.uri = uri;
    v.bandwidth = decimal(attribute(list, "BANDWIDTH")).value_or(0);
    std::tie(v.width, v.height) = resolution_of(attribute(list, "RESOLUTION"));
    v.codecs = attribute(list, "CODECS");
    v.audio_group = attribute(list, "AUDIO");
    v.video = v.height > 0 || v.codecs.empty() || names_video(v.codecs);
    return v;
}

std::optional<hls_audio> audio_rendition_of(const attributes& list, const std::string& address) {
    if (attribute(list, "TYPE") != "AUDIO")
        return std::nullopt;
    const std::string uri = attribute(list, "URI");
    return hls_audio{attribute(list, "GROUP-ID"), uri.empty() ? uri : resolve_reference(address, uri),
                     attribute(list, "DEFAULT") == "YES"};
}

hls_choice choose_hls_variant(const hls_master& master) {
    const hls_variant* best = nullptr;
    const bool any_video =
        std::any_of(master.variants.begin(), master.variants.end(), [](const hls_variant& v) { return v.video; });
    for (const hls_variant& v : master.variants) {
        if (any_video && !v.video)
            continue;
        if (!best || std::tie(v.bandwidth, v.height, v.width) > std::tie(best->bandwidth, best->height, best->width))
            best = &v;
    }
    hls_choice choice;
    if (!best)
        return choice;
    choice.video = best->uri;
    if (best->audio_group.empty())
        return choice;
    const hls_audio* picked = nullptr;
    for (const hls_audio& a : master.audio) {
        if (a.group != best->audio_group)
            continue;
        if (!picked)
            picked = &a;
        if (a.is_default) {
            picked = &a;
            break;
        }
    }
    if (picked)
        choice.audio = picked->uri;
    return choice;
}

}  // namespace klipsa
