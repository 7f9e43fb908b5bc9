#include "stream/hls_playlist.h"

#include "stream/hls_attributes.h"
#include "stream/hls_master.h"

#include "http/url.h"
#include "text/text_utils.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace klipsa {
namespace {

using namespace hls_text;

// "n" or "n@o"; without "@o" the range starts at `previous_end`.
std::optional<byte_span> byte_range_of(std::string_view text, uint64_t previous_end) {
    const size_t at = text.find('@');
    const auto length = decimal(text.substr(0, at));
    if (!length || *length == 0)
        return std::nullopt;
    uint64_t offset = previous_end;
    if (at != std::string_view::npos) {
        const auto given = decimal(text.substr(at + 1));
        if (!given)
            return std::nullopt;
        offset = *given;
    }
    if (offset > UINT64_MAX - *length)
        return std::nullopt;
    return byte_span{offset, *length};
}

// "0x" or "0X" and 32 hex digits.
std::optional<aes_block> iv_of_text(std::string_view text) {
    if (text.size() != 34 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    aes_block iv{};
    for (size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[2 + 2 * i + k];
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                          : -1;
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        iv[i] = static_cast<unsigned char>(value);
    }
    return iv;
}

hls_reading refusal(stream_refusal why, std::string detail = {}) {
    hls_reading out;
    out.refused = {why, std::move(detail)};
    return out;
}

// The key in effect for the segments that follow an EXT-X-KEY.
struct key_state {
    int index = -1;
    std::optional<aes_block> iv;
};

}  // namespace

aes_block iv_of_sequence(uint64_t value) {
    aes_block iv{};
    for (int i = 15; i >= 8; --i) {
        iv[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return iv;
}

hls_reading read_hls_playlist(std::string_view text, const std::string& address) {
    if (text.size() > longest_stream_list)
        return refusal(stream_refusal::too_large);
    if (starts_with(text, "\xEF\xBB\xBF"))
        text.remove_prefix(3);
    hls_reading out;
    bool first_line = true;
    bool ended = false;
    bool is_media = false;
    double duration = 0;
    bool has_duration = false;  // an EXTINF waits for its URI
    std::optional<std::string> range_text;
    bool discontinuity = false;
    uint64_t previous_end = 0;
    std::string previous_uri;
    std::optional<attributes> variant;
    key_state key;
    std::map<std::string, int> key_of_uri;
    size_t segments = 0;

    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (first_line) {
            if (line != "#EXTM3U")
                return refusal(stream_refusal::not_a_list);
            first_line = false;
            continue;
        }
        if (line.empty())
            continue;
        if (line.front() != '#') {
            const std::string uri = resolve_reference(address, line);
            if (variant) {
                out.variants.variants.push_back(variant_of(*variant, uri));
                variant.reset();
                continue;
            }
            if (!has_duration)
                return refusal(stream_refusal::malformed, "a segment without EXTINF");
            if (++segments > most_stream_segments)
                return refusal(stream_refusal::too_large);
            stream_piece piece;
            piece.uri = uri;
            piece.duration = duration;
            piece.discontinuity = discontinuity;
            if (range_text) {
                const bool follows = range_text->find('@') == std::string::npos;
                if (follows && segments > 1 && (previous_uri != uri || previous_end == 0))
                    return refusal(stream_refusal::malformed, "EXT-X-BYTERANGE without offset after another resource");
                piece.range = byte_range_of(*range_text, previous_end);
                if (!piece.range)
                    return refusal(stream_refusal::malformed, "EXT-X-BYTERANGE");
                previous_end = piece.range->offset + piece.range->length;
            } else {
                previous_end = 0;
            }
            previous_uri = uri;
            piece.key = key.index;
            if (key.index >= 0)
                piece.iv = key.iv ? *key.iv : iv_of_sequence(out.media_sequence + segments - 1);
            out.track.duration += duration;
            out.track.pieces.push_back(std::move(piece));
            has_duration = false;
            range_text.reset();
            discontinuity = false;
            continue;
        }
        if (!starts_with(line, "#EXT"))
            continue;
        const size_t colon = line.find(':');
        const std::string_view tag = line.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (tag == "#EXT-X-STREAM-INF") {
            out.master = true;
            variant = attributes_of(value);
        } else if (tag == "#EXT-X-MEDIA") {
            out.master = true;
            if (std::optional<hls_audio> audio = audio_rendition_of(attributes_of(value), address))
                out.variants.audio.push_back(std::move(*audio));
        } else if (tag == "#EXTINF") {
            is_media = true;
            const std::optional<double> seconds = parse_number(value.substr(0, value.find(',')));
            if (!seconds || !(*seconds >= 0) || *seconds > 1e7)
                return refusal(stream_refusal::malformed, "EXTINF");
            duration = *seconds;
            has_duration = true;
        } else if (tag == "#EXT-X-BYTERANGE") {
            // Without an offset the range follows the previous segment's, which the URI line checks.
            range_text = std::string(value);
            if (!byte_range_of(value, 0))
                return refusal(stream_refusal::malformed, "EXT-X-BYTERANGE");
        } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
            const auto number = decimal(value);
            if (!number)
                return refusal(stream_refusal::malformed, "EXT-X-MEDIA-SEQUENCE");
            out.media_sequence = *number;
        } else if (tag == "#EXT-X-ENDLIST") {
            ended = true;
        } else if (tag == "#EXT-X-DISCONTINUITY") {
            discontinuity = true;
        } else if (tag == "#EXT-X-KEY" || tag == "#EXT-X-SESSION-KEY") {
            const attributes list = attributes_of(value);
            const std::string method = attribute(list, "METHOD");
            const std::string format = attribute(list, "KEYFORMAT");
            if (method != "NONE" && !format.empty() && format != "identity")
                return refusal(stream_refusal::drm, format);
            if (tag == "#EXT-X-SESSION-KEY")
                continue;
            if (method == "NONE") {
                key = {};
                continue;
            }
            if (method != "AES-128")
                return refusal(stream_refusal::drm, method);
            const std::string uri = attribute(list, "URI");
            if (uri.empty())
                return refusal(stream_refusal::malformed, "EXT-X-KEY without URI");
            key = {};
            if (list.count("IV")) {
                key.iv = iv_of_text(attribute(list, "IV"));
                if (!key.iv)
                    return refusal(stream_refusal::malformed, "EXT-X-KEY IV");
            }
            const std::string absolute = resolve_reference(address, uri);
            const auto known = key_of_uri.find(absolute);
            if (known != key_of_uri.end()) {
                key.index = known->second;
            } else {
                key.index = static_cast<int>(out.track.key_uris.size());
                key_of_uri.emplace(absolute, key.index);
                out.track.key_uris.push_back(absolute);
            }
        } else if (tag == "#EXT-X-MAP") {
            is_media = true;
            const attributes list = attributes_of(value);
            const std::string uri = attribute(list, "URI");
            if (uri.empty())
                return refusal(stream_refusal::malformed, "EXT-X-MAP without URI");
            stream_piece init;
            init.uri = resolve_reference(address, uri);
            init.init = true;
            if (list.count("BYTERANGE")) {
                init.range = byte_range_of(attribute(list, "BYTERANGE"), 0);
                if (!init.range)
                    return refusal(stream_refusal::malformed, "EXT-X-MAP BYTERANGE");
            }
            if (key.index >= 0) {
                // An encrypted init section has no sequence number to take its IV from.
                if (!key.iv)
                    return refusal(stream_refusal::malformed, "EXT-X-MAP encrypted without IV");
                init.key = key.index;
                init.iv = *key.iv;
            }
            // Fetched once: a map repeated after a discontinuity with the same section is not written again.
            const stream_piece* last_init = nullptr;
            for (const stream_piece& p : out.track.pieces)
                if (p.init)
                    last_init = &p;
            if (!last_init || last_init->uri != init.uri || last_init->range != init.range)
                out.track.pieces.push_back(std::move(init));
        } else if (tag == "#EXT-X-TARGETDURATION" || tag == "#EXT-X-PLAYLIST-TYPE" ||
                   tag == "#EXT-X-DISCONTINUITY-SEQUENCE") {
            is_media = true;
        }
    }
    if (first_line)
        return refusal(stream_refusal::not_a_list);
    if (out.master && (is_media || !out.track.pieces.empty()))
        return refusal(stream_refusal::malformed, "both master and media tags");
    if (out.master) {
        if (out.variants.variants.empty())
            return refusal(stream_refusal::no_media);
        return out;
    }
    if (!ended)
        return refusal(stream_refusal::live);
    if (std::none_of(out.track.pieces.begin(), out.track.pieces.end(), [](const stream_piece& p) { return !p.init; }))
        return refusal(stream_refusal::no_media);
    return out;
}

}  // namespace klipsa
