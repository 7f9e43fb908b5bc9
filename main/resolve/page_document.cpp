#include "resolve/page_document.h"
#include "text/text_utils.h"

#include "http/media_types.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace klipsa {
namespace {

struct xml_doc_deleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct xml_text_deleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_deleter>;
using xml_text_ptr = std::unique_ptr<xmlChar, xml_text_deleter>;

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string attribute(const xmlNode* node, const char* name) {
    const xml_text_ptr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

bool has_attribute(const xmlNode* node, const char* name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

std::string text_of(const xmlNode* node) {
    const xml_text_ptr value(xmlNodeGetContent(node));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

// The next node of a walk in document order below `root`, children first, without recursion.
const xmlNode* next_node(const xmlNode* node, const xmlNode* root, bool enter) {
    if (enter && node->children)
        return node->children;
    while (node && node != root) {
        if (node->next)
            return node->next;
        node = node->parent;
    }
    return nullptr;
}

media_element media_of(const xmlNode* element) {
    media_element media;
    media.src = attribute(element, "src");
    media.poster = attribute(element, "poster");
    // libxml2 does not know <source> as an empty element, so a later one may sit inside an earlier one.
    for (const xmlNode* node = next_node(element, element, true); node; node = next_node(node, element, true)) {
        if (named(node, "source"))
            media.sources.emplace_back(attribute(node, "src"), attribute(node, "type"));
    }
    return media;
}

bool valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t extra = 0;
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        if (i + extra >= bytes.size() && extra > 0)
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

// The charset named in a <meta charset=...> or a <meta http-equiv content="...; charset=..."> near the start.
std::string meta_charset(std::string_view body) {
    const std::string head = lower(body.substr(0, 1024));
    size_t at = 0;
    while ((at = head.find("<meta", at)) != std::string::npos) {
        const size_t end = head.find('>', at);
        const std::string_view tag =
            std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t charset = tag.find("charset");
        if (charset != std::string_view::npos) {
            size_t value = tag.find_first_not_of(" \t\r\n", charset + 7);
            if (value != std::string_view::npos && tag[value] == '=') {
                value = tag.find_first_not_of(" \t\r\n\"'", value + 1);
                if (value != std::string_view::npos) {
                    const size_t stop = tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:", value);
                    std::string name(tag.substr(value, stop == std::string_view::npos ? stop : stop - value));
                    if (!name.empty())
                        return name;
                }
            }
        }
        if (end == std::string::npos)
            break;
        at = end;
    }
    return {};
}

// Labels that browsers read as windows-1252, which holds Latin-1 and more.
std::string normal_charset(std::string charset) {
    charset = lower(charset);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii" ||
        charset == "ascii" || charset == "iso8859-1" || charset == "cp1252" || charset == "l1")
        return "windows-1252";
    if (charset == "utf8")
        return "utf-8";
    return charset;
}

void ignore_libxml_message(void*, const char*, ...) {}

const char replacement_character[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0.
size_t utf8_sequence(std::string_view bytes) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (length == 0 || length > bytes.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80)
            return 0;
    const auto second = static_cast<unsigned char>(length > 1 ? bytes[1] : 0);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// UTF-8 as HTML reads it: a byte that starts no valid sequence, and a NUL, as U+FFFD.
std::string clean_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = utf8_sequence(bytes);
        if (length == 0 || bytes[0] == '\0') {
            out += replacement_character;
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

struct iconv_closer {
    void operator()(void* converter) const { iconv_close(static_cast<iconv_t>(converter)); }
};

// iconv_open's failure is the handle (iconv_t)-1; read as a number, no pointer is made from one.
bool iconv_failed(iconv_t opened) { return reinterpret_cast<std::intptr_t>(opened) == -1; }

// The page in UTF-8. libxml2 stops a document at the first byte its converter refuses, where a browser
// shows U+FFFD and reads on; so the conversion is done here, byte by refused byte.
std::string page_in_utf8(std::string_view body, const std::string& charset) {
    if (charset == "utf-8")
        return clean_utf8(body);
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    if (iconv_failed(opened))
        opened = iconv_open("UTF-8", "WINDOWS-1252");
    if (iconv_failed(opened))
        return clean_utf8(body);
    const std::unique_ptr<void, iconv_closer> converter(opened);
    std::string out(body.size() * 2 + 16, '\0');
    size_t written = 0;
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (in_left > 0) {
        char* to = out.data() + written;
        size_t room = out.size() - written;
        const size_t result = iconv(opened, &in, &in_left, &to, &room);
        written = out.size() - room;
        if (result != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else {
            // A byte the charset has no character for, or a sequence cut off at the end.
            out.replace(written, 3, replacement_character, 3);
            written += 3;
            if (out.size() - written < 16)
                out.resize(out.size() * 2);
            ++in;
            --in_left;
        }
    }
    out.resize(written);
    return clean_utf8(out);
}

}  // namespace

std::string page_charset(std::string_view body, std::string_view content_type) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        return "utf-8";
    if (body.substr(0, 2) == "\xFF\xFE")
        return "utf-16le";
    if (body.substr(0, 2) == "\xFE\xFF")
        return "utf-16be";
    std::string charset = type_charset(content_type);
    if (charset.empty())
        charset = meta_charset(body);
    if (!charset.empty())
        return normal_charset(charset);
    return valid_utf8(body) ? "utf-8" : "windows-1252";
}

page_parts parse_page(std::string_view body, std::string_view content_type) {
    // libxml2 sets up its globals on first use, which two resolver threads must not do at once.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // A page in a broken charset makes libxml2 report through its generic handler, which NOERROR leaves
    // on; the handler is per thread, so each parse silences its own.
    xmlSetGenericErrorFunc(nullptr, ignore_libxml_message);
    page_parts parts;
    const std::string charset = page_charset(body, content_type);
    if (body.size() > INT_MAX / 16)
        body = body.substr(0, INT_MAX / 16);
    const std::string text = page_in_utf8(body, charset);
    // The charset is ours, found as above, and the text is UTF-8 now; a <meta> must not switch it.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                        HTML_PARSE_IGNORE_ENC | HTML_PARSE_NOBLANKS;
    const xml_doc_ptr doc(htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
    if (!doc)
        return parts;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    bool have_title = false;
    bool have_h1 = false;
    bool have_base = false;
    for (const xmlNode* node = root; node;) {
        bool enter = true;
        if (named(node, "meta")) {
            std::string key = attribute(node, "property");
            if (key.empty())
                key = attribute(node, "name");
            if (!key.empty() && has_attribute(node, "content"))
                parts.metas.emplace_back(lower(key), attribute(node, "content"));
        } else if (named(node, "base") && !have_base && has_attribute(node, "href")) {
            parts.base_href = attribute(node, "href");
            have_base = true;
        } else if (named(node, "title") && !have_title) {
            parts.title = text_of(node);
            have_title = true;
        } else if (named(node, "h1") && !have_h1) {
            parts.first_h1 = text_of(node);
            have_h1 = true;
        } else if (named(node, "script")) {
            if (type_essence(attribute(node, "type")) == "application/ld+json")
                parts.json_ld.push_back(text_of(node));
            enter = false;
        } else if (named(node, "video")) {
            parts.videos.push_back(media_of(node));
        } else if (named(node, "audio")) {
            parts.audios.push_back(media_of(node));
        }
        node = next_node(node, nullptr, enter);
    }
    return parts;
}

}  // namespace klipsa
