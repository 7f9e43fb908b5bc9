#include "resolve/page_document.h"
#include "text/text_utils.h"

#include "http/media_types.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace klipsa {
namespace {

struct xml_doc_deleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_deleter>;

struct parser_context_deleter {
    void operator()(htmlParserCtxt* context) const { htmlFreeParserCtxt(context); }
};
using parser_context_ptr = std::unique_ptr<htmlParserCtxt, parser_context_deleter>;

bool is(const xmlChar* name, const char* wanted) {
    return name && std::strcmp(reinterpret_cast<const char*>(name), wanted) == 0;
}

// The name the tree builder gives an element: "og:video" is a "video" in a namespace it cannot find.
const xmlChar* local_name(htmlParserCtxt* parser, const xmlChar* name) {
    const char* full = reinterpret_cast<const char*>(name);
    const char* colon = std::strchr(full, ':');
    if (full[0] == ':' || !colon || colon[1] == '\0')
        return name;
    return xmlDictLookup(parser->dict, reinterpret_cast<const xmlChar*>(colon + 1), -1);
}

// The value of an attribute as the parser hands them over, and whether it is there at all.
const xmlChar* const* find_attribute(const xmlChar** attributes, const char* name) {
    for (const xmlChar** at = attributes; at && *at; at += 2)
        if (is(*at, name))
            return at;
    return nullptr;
}

std::string attribute(const xmlChar** attributes, const char* name) {
    const xmlChar* const* at = find_attribute(attributes, name);
    return at && at[1] ? std::string(reinterpret_cast<const char*>(at[1])) : std::string();
}

// One pass over the parser's events collects what every rule reads, with no tree built. The parser
// decides whether white space between tags is kept by looking at the current node and its last
// child, so each open element keeps a stand-in node that says just that.
class page_reader {
public:
    page_parts parts;

    static void on_start(void* context, const xmlChar* name, const xmlChar** attributes) {
        reader_of(context).start(static_cast<htmlParserCtxt*>(context), name, attributes);
    }
    static void on_end(void* context, const xmlChar*) { reader_of(context).end(static_cast<htmlParserCtxt*>(context)); }
    static void on_text(void* context, const xmlChar* text, int length) {
        reader_of(context).text(XML_TEXT_NODE, nullptr, text, length);
    }
    static void on_cdata(void* context, const xmlChar* text, int length) {
        reader_of(context).text(XML_CDATA_SECTION_NODE, nullptr, text, length);
    }
    static void on_instruction(void* context, const xmlChar* target, const xmlChar*) {
        auto* parser = static_cast<htmlParserCtxt*>(context);
        reader_of(context).text(XML_PI_NODE, xmlDictLookup(parser->dict, target, -1), nullptr, 0);
    }

private:
    struct open_element {
        xmlNode node{};
        xmlNode last_child{};
    };
    // Where each piece of text goes while its element is open: a depth and the string it fills.
    struct text_sink {
        size_t depth;
        std::string* text;
    };
    struct open_media {
        size_t depth;
        bool video;
        size_t index;
    };

    std::deque<open_element> open_;
    std::vector<text_sink> sinks_;
    std::vector<open_media> media_;
    size_t script_depth_ = 0;  // the depth of the open <script>, whose inside the rules skip; 0 for none
    bool have_title_ = false;
    bool have_h1_ = false;
    bool have_base_ = false;

    static page_reader& reader_of(void* context) {
        return *static_cast<page_reader*>(static_cast<htmlParserCtxt*>(context)->_private);
    }

    // What the parser would see as the current element's last child.
    void note_child(xmlElementType type, const xmlChar* name) {
        if (open_.empty())
            return;
        open_element& parent = open_.back();
        parent.last_child.type = type;
        parent.last_child.name = name;
        parent.node.last = &parent.last_child;
        parent.node.children = &parent.last_child;
    }

    void start(htmlParserCtxt* parser, const xmlChar* full_name, const xmlChar** attributes) {
        const xmlChar* name = local_name(parser, full_name);
        note_child(XML_ELEMENT_NODE, name);
        open_.emplace_back();
        open_.back().node.type = XML_ELEMENT_NODE;
        open_.back().node.name = name;
        parser->node = &open_.back().node;
        const size_t depth = open_.size();
        if (is(name, "source"))
            for (const open_media& media : media_)
                (media.video ? parts.videos : parts.audios)[media.index].sources.emplace_back(
                    attribute(attributes, "src"), attribute(attributes, "type"));
        if (script_depth_ != 0)
            return;
        if (is(name, "meta")) {
            std::string key = attribute(attributes, "property");
            if (key.empty())
                key = attribute(attributes, "name");
            if (!key.empty() && find_attribute(attributes, "content"))
                parts.metas.emplace_back(lower(key), attribute(attributes, "content"));
        } else if (is(name, "base") && !have_base_ && find_attribute(attributes, "href")) {
            parts.base_href = attribute(attributes, "href");
            have_base_ = true;
        } else if (is(name, "title") && !have_title_) {
            sinks_.push_back({depth, &parts.title});
            have_title_ = true;
        } else if (is(name, "h1") && !have_h1_) {
            sinks_.push_back({depth, &parts.first_h1});
            have_h1_ = true;
        } else if (is(name, "script")) {
            if (type_essence(attribute(attributes, "type")) == "application/ld+json") {
                parts.json_ld.emplace_back();
                sinks_.push_back({depth, &parts.json_ld.back()});
            }
            script_depth_ = depth;
        } else if (is(name, "video") || is(name, "audio")) {
            const bool video = is(name, "video");
            std::vector<media_element>& list = video ? parts.videos : parts.audios;
            media_element element;
            element.src = attribute(attributes, "src");
            element.poster = attribute(attributes, "poster");
            list.push_back(std::move(element));
            media_.push_back({depth, video, list.size() - 1});
        }
    }

    void end(htmlParserCtxt* parser) {
        if (open_.empty())
            return;
        const size_t depth = open_.size();
        open_.pop_back();
        parser->node = open_.empty() ? nullptr : &open_.back().node;
        while (!sinks_.empty() && sinks_.back().depth >= depth)
            sinks_.pop_back();
        while (!media_.empty() && media_.back().depth >= depth)
            media_.pop_back();
        if (script_depth_ >= depth)
            script_depth_ = 0;
    }

    void text(xmlElementType type, const xmlChar* name, const xmlChar* text, int length) {
        // Text outside every element is dropped, as the tree builder drops it.
        if (open_.empty())
            return;
        note_child(type, name);
        if (type == XML_PI_NODE)
            return;
        for (const text_sink& sink : sinks_)
            sink.text->append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    }
};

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

// Where `bytes` first hold a byte that starts no valid UTF-8 sequence, or a NUL; their size if nowhere.
size_t first_bad_utf8(std::string_view bytes, size_t from) {
    size_t at = from;
    while (at < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c != 0 && c < 0x80) {
            ++at;
            continue;
        }
        const size_t length = c == 0 ? 0 : utf8_sequence(bytes.substr(at));
        if (length == 0)
            return at;
        at += length;
    }
    return at;
}

// UTF-8 as HTML reads it: a byte that starts no valid sequence, and a NUL, as U+FFFD. Nearly every page
// has none, and is then taken as it is, without a copy.
std::string_view clean_utf8(std::string_view bytes, std::string& storage) {
    size_t bad = first_bad_utf8(bytes, 0);
    if (bad == bytes.size())
        return bytes;
    std::string out;
    out.reserve(bytes.size() + 64);
    size_t run = 0;
    while (bad < bytes.size()) {
        out.append(bytes.substr(run, bad - run));
        out += replacement_character;
        run = bad + 1;
        bad = first_bad_utf8(bytes, run);
    }
    out.append(bytes.substr(run));
    storage = std::move(out);
    return storage;
}

struct iconv_closer {
    void operator()(void* converter) const { iconv_close(static_cast<iconv_t>(converter)); }
};

// iconv_open's failure is the handle (iconv_t)-1; read as a number, no pointer is made from one.
bool iconv_failed(iconv_t opened) { return reinterpret_cast<std::intptr_t>(opened) == -1; }

// The page in UTF-8. libxml2 stops a document at the first byte its converter refuses, where a browser
// shows U+FFFD and reads on; so the conversion is done here, byte by refused byte.
// The text is either `body` itself or kept in `storage`.
std::string_view page_in_utf8(std::string_view body, const std::string& charset, std::string& storage) {
    if (charset == "utf-8")
        return clean_utf8(body, storage);
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    if (iconv_failed(opened))
        opened = iconv_open("UTF-8", "WINDOWS-1252");
    if (iconv_failed(opened))
        return clean_utf8(body, storage);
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
    const std::string_view clean = clean_utf8(out, storage);
    if (clean.data() == out.data())
        storage = std::move(out);
    return storage;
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
    page_reader reader;
    const std::string charset = page_charset(body, content_type);
    if (body.size() > INT_MAX / 16)
        body = body.substr(0, INT_MAX / 16);
    std::string storage;
    const std::string_view text = page_in_utf8(body, charset, storage);
    const parser_context_ptr context(htmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
    if (!context)
        return {};
    // The rules' callbacks in place of the tree builder's; the document itself (and its doctype, which
    // the parser reads) is still made by libxml2's own.
    htmlSAXHandler handler{};
    xmlSAX2InitHtmlDefaultSAXHandler(&handler);
    handler.startElement = page_reader::on_start;
    handler.endElement = page_reader::on_end;
    handler.characters = page_reader::on_text;
    handler.cdataBlock = page_reader::on_cdata;
    handler.processingInstruction = page_reader::on_instruction;
    handler.comment = nullptr;
    handler.reference = nullptr;
    handler.ignorableWhitespace = nullptr;
    auto* own = static_cast<htmlSAXHandler*>(xmlMalloc(sizeof handler));
    if (!own)
        return {};
    *own = handler;
    xmlFree(context->sax);
    context->sax = own;
    context->_private = &reader;
    // The charset is ours, found as above, and the text is UTF-8 now; a <meta> must not switch it.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                        HTML_PARSE_IGNORE_ENC | HTML_PARSE_NOBLANKS;
    htmlCtxtUseOptions(context.get(), options);
    context->html = 1;
    if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8")) {
        xmlSwitchToEncoding(context.get(), utf8);
        xmlFree(const_cast<xmlChar*>(context->input->encoding));
        context->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
    }
    htmlParseDocument(context.get());
    context->node = nullptr;
    const xml_doc_ptr doc(context->myDoc);
    context->myDoc = nullptr;
    return std::move(reader.parts);
}

}  // namespace klipsa
