/*
 * Reads a web page for the audio and video links it names, a poster picture and a title. read_page
 * parses the page once, then passes each place that can name media to one candidate_list in a
 * fixed order, so that order decides which link comes first and which mention of a repeated link
 * counts. Links leave as absolute http or https addresses, resolved against the page's base. The
 * text helpers decode entities, fold white space and make a title out of a link.
 */
#include "resolve/page_media.h"
#include "text/text_utils.h"

#include "http/url.h"
#include "resolve/json_ld.h"
#include "http/media_types.h"
#include "resolve/page_document.h"

#include <libxml/HTMLparser.h>

#include <cstdint>
#include <optional>

namespace klipsa {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string html_trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// Zero, surrogates and codes past 0x10FFFF turn into U+FFFD, so what is appended is valid UTF-8
// for whatever number an entity spells. For 0xE9 the two-byte branch writes 0xC0 | 3 and 0x80 |
// 0x29, which is C3 A9.
void append_utf8(std::string& out, uint32_t code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The entity at the start of `text` (just after "&"), as its characters and its length with the ";".
std::optional<std::pair<std::string, size_t>> entity_at(std::string_view text) {
    const size_t semicolon = text.find(';');
    // The ";" is required and the name may have at most 32 characters, so a bare "&" in running
    // text does not pair up with a semicolon far behind it.
    if (semicolon == std::string_view::npos || semicolon == 0 || semicolon > 32)
        return std::nullopt;
    const std::string_view name = text.substr(0, semicolon);
    std::string out;
    if (name.front() == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        const std::string_view digits = name.substr(hex ? 2 : 1);
        // Eight digits at most keep the sum below within 32 bits: FFFFFFFF in hex just fits.
        // Leading zeros count too, so nine digits are left as plain text even where their value is
        // small.
        if (digits.empty() || digits.size() > 8)
            return std::nullopt;
        uint32_t code = 0;
        for (const char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                return std::nullopt;
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        }
        append_utf8(out, code);
        return std::make_pair(out, semicolon + 1);
    }
    // A name with any other character, such as a space or a second "&", is no entity, and the
    // caller then keeps its "&" as text.
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return std::nullopt;
    std::string key(name);
    const htmlEntityDesc* known = htmlEntityLookup(reinterpret_cast<const xmlChar*>(key.c_str()));
    if (!known) {
        // HTML5 names that HTML 4 did not have, and that titles use.
        if (key == "apos")
            return std::make_pair(std::string("'"), semicolon + 1);
        return std::nullopt;
    }
    append_utf8(out, known->value);
    return std::make_pair(out, semicolon + 1);
}

// An empty result means that the value gives no usable link, and callers test for just that. The
// scheme is checked after resolving, since a relative reference gets its scheme from the base.
std::string absolute_link(const std::string& base, const std::string& value) {
    const std::string reference = html_trimmed(value);
    if (reference.empty() || starts_with_nocase(reference, "blob:") || starts_with_nocase(reference, "data:"))
        return {};
    std::string link = resolve_reference(base, reference);
    if (starts_with_nocase(link, "http://") || starts_with_nocase(link, "https://"))
        return link;
    return {};
}

class candidate_list {
public:
    explicit candidate_list(std::string base) : base_(std::move(base)) {}
    void add(const std::string& value, const std::string& type, bool audio) {
        std::string link = absolute_link(base_, value);
        if (link.empty())
            return;
        // The first mention wins along with its type and audio flag: a link added as video stays
        // video when an audio element names it again. Links are compared as exact text after
        // resolving.
        for (const media_candidate& known : list_)
            if (known.link == link)
                return;
        list_.push_back({std::move(link), html_trimmed(type), audio});
    }
    // Moves the list out, so it is called once, after the last add.
    std::vector<media_candidate> take() { return std::move(list_); }

private:
    std::string base_;
    std::vector<media_candidate> list_;
};

using meta_list = std::vector<std::pair<std::string, std::string>>;

// og:video and its kin: each link with the type that follows it in its group, the secure one first.
void add_open_graph(const meta_list& metas, const std::string& root, bool audio, candidate_list& out) {
    const std::string keys[] = {root + ":secure_url", root + ":url", root};
    const std::string type_key = root + ":type";
    // The key is the outer loop, so secure links from the whole page come before plain ones:
    // og:video=a followed by og:video:secure_url=b gives b, then a.
    for (const std::string& key : keys) {
        for (size_t i = 0; i < metas.size(); ++i) {
            if (metas[i].first != key)
                continue;
            std::string type;
            for (size_t k = i + 1; k < metas.size(); ++k) {
                // The root key or a repeat of the same key starts the next group, whose type must
                // not be taken for this link. In og:video=a, og:video=b, og:video:type=t, only b
                // gets t.
                if (metas[k].first == root || metas[k].first == key)
                    break;
                if (metas[k].first == type_key) {
                    type = metas[k].second;
                    break;
                }
            }
            const bool fits = type.empty() || (audio ? is_audio_type(type) : is_video_type(type));
            if (fits)
                out.add(metas[i].second, type, audio);
        }
    }
}

void add_twitter_stream(const meta_list& metas, candidate_list& out) {
    for (size_t i = 0; i < metas.size(); ++i) {
        if (metas[i].first != "twitter:player:stream")
            continue;
        std::string type;
        // The type counts only when it is the very next meta; otherwise the stream is taken as
        // untyped and kept.
        if (i + 1 < metas.size() && metas[i + 1].first == "twitter:player:stream:content_type")
            type = metas[i + 1].second;
        if (type.empty() || is_video_type(type))
            out.add(metas[i].second, type, false);
    }
}

void add_elements(const std::vector<media_element>& elements, bool audio, candidate_list& out) {
    for (const media_element& element : elements) {
        // The made-up base only tests whether the value can become a link at all; add resolves it
        // again with the real one. A usable src rules out the element's sources.
        if (!absolute_link("http://x/", element.src).empty()) {
            out.add(element.src, "", audio);
            continue;
        }
        for (const auto& [src, type] : element.sources) {
            const bool fits = html_trimmed(type).empty() || (audio ? is_audio_type(type) : is_video_type(type));
            if (fits && !absolute_link("http://x/", src).empty()) {
                out.add(src, type, audio);
                // Sources are alternatives for the same media, so the first one that fits is
                // enough.
                break;
            }
        }
    }
}

}  // namespace

// One pass, whose output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_html_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        const auto entity = entity_at(text.substr(amp + 1));
        if (entity) {
            out += entity->first;
            i = amp + 1 + entity->second;
        } else {
            out += '&';
            i = amp + 1;
        }
    }
    return out;
}

std::string collapsed_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (const char c : text) {
        if (is_space(c)) {
            // A space is written only before a later character, and not before the first, so both
            // ends come out trimmed: "  a \n b " gives "a b".
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string title_from_link(std::string_view link) {
    link = link.substr(0, link.find_first_of("?#"));
    const size_t slash = link.rfind('/');
    std::string_view name = slash == std::string_view::npos ? link : link.substr(slash + 1);
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            decoded += name[i];
        }
    }
    const size_t dot = decoded.rfind('.');
    // A dot at the very start is kept, or a name like ".mp4" would leave nothing.
    if (dot != std::string::npos && dot > 0)
        decoded.erase(dot);
    return collapsed_white_space(decoded);
}

page_reading read_page(std::string_view body, std::string_view content_type, const std::string& page_address) {
    const page_parts parts = parse_page(body, content_type);
    const std::string base_href = html_trimmed(parts.base_href);
    // A <base href> may itself be relative, so it is resolved against the page's address first.
    const std::string base = base_href.empty() ? page_address : resolve_reference(page_address, base_href);

    // Read up front because the blocks are walked three times: for video, for audio and for the
    // title.
    std::vector<json_ld_reading> blocks;
    for (const std::string& block : parts.json_ld)
        blocks.push_back(read_json_ld(block));

    candidate_list found(base);
    add_open_graph(parts.metas, "og:video", false, found);
    add_twitter_stream(parts.metas, found);
    for (const json_ld_reading& block : blocks)
        for (const json_ld_media& media : block.media)
            if (!media.audio)
                found.add(media.link, media.type, false);
    add_elements(parts.videos, false, found);
    add_open_graph(parts.metas, "og:audio", true, found);
    for (const json_ld_reading& block : blocks)
        for (const json_ld_media& media : block.media)
            if (media.audio)
                found.add(media.link, media.type, true);
    add_elements(parts.audios, true, found);

    page_reading reading;
    reading.media = found.take();
    // A value that gives no http link, such as a "data:" picture, leaves the poster empty, and the
    // search goes on to the next key and then to the video elements.
    for (const std::string key : {"og:image:secure_url", "og:image:url", "og:image"})
        for (const auto& [name, content] : parts.metas)
            if (name == key && reading.poster.empty())
                reading.poster = absolute_link(base, content);
    for (const media_element& video : parts.videos)
        if (reading.poster.empty())
            reading.poster = absolute_link(base, video.poster);
    std::string og_title;
    // The assignment sits in the condition so that a blank og:title is passed over for a later one
    // that has text.
    for (const auto& [key, content] : parts.metas)
        if (key == "og:title" && !(og_title = collapsed_white_space(content)).empty())
            break;
    std::string ld_name;
    // Only JSON-LD names still hold entities; the parser has already decoded the other texts, and
    // decoding those again would change a literal "&lt;".
    for (const json_ld_reading& block : blocks)
        if (!(ld_name = collapsed_white_space(decode_html_entities(block.name))).empty())
            break;
    // The first text that is not blank wins, in this order; when all four are blank, the title
    // stays empty.
    for (const std::string& title :
         {og_title, ld_name, collapsed_white_space(parts.title), collapsed_white_space(parts.first_h1)})
        if (!title.empty()) {
            reading.title = title;
            break;
        }
    return reading;
}

}  // namespace klipsa
