#include "resolve/page_document.h"
#include "resolve/page_charset.h"
#include "text/text_utils.h"

#include "http/media_types.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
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
        page_reader& reader = reader_of(context);
        reader.text(XML_CDATA_SECTION_NODE, nullptr, text, length);
        reader.skip_raw_text(static_cast<htmlParserCtxt*>(context));
    }

    // The page as the parser reads it, through read_page_bytes, and how far it has read.
    struct page_feed {
        std::string_view text;
        size_t read = 0;
    };

    static int read_page_bytes(void* context, char* buffer, int length) {
        page_feed& feed = static_cast<page_reader*>(context)->feed_;
        const size_t count = std::min(static_cast<size_t>(std::max(length, 0)), feed.text.size() - feed.read);
        std::memcpy(buffer, feed.text.data() + feed.read, count);
        feed.read += count;
        return static_cast<int>(count);
    }

    // The parser over `text`, which it reads a piece at a time where libxml2 is the version
    // skip_raw_text knows (`feeding`), else over a copy of it; `text` must outlive it.
    htmlParserCtxt* parser_on(std::string_view text, bool feeding) {
        if (!feeding || text.empty())
            return htmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
        feed_.text = text;
        htmlParserCtxt* parser = htmlNewParserCtxt();
        if (!parser)
            return nullptr;
        xmlParserInputBuffer* buffer =
            xmlParserInputBufferCreateIO(read_page_bytes, nullptr, this, XML_CHAR_ENCODING_NONE);
        xmlParserInput* input = buffer ? xmlNewIOInputStream(parser, buffer, XML_CHAR_ENCODING_NONE) : nullptr;
        if (!input) {
            if (buffer)
                xmlFreeParserInputBuffer(buffer);
            htmlFreeParserCtxt(parser);
            return nullptr;
        }
        inputPush(parser, input);
        feeding_ = true;
        return parser;
    }

    // Whether the parser in use reads a <script> or <style> the way skip_raw_text steps over.
    static bool can_skip;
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
    page_feed feed_;
    bool feeding_ = false;

    // The parser reads a <script> or <style> to the first "</" and its name, handing its text over in
    // pieces of 1000 characters, one character at a time; most of a page's bytes are in scripts that
    // the rules never read. Once it has handed over a piece, the rest up to that end is found here with
    // a byte search and given to the sinks as the parser would give it, and the parser goes on from
    // there: from its buffer, or from the page where the end lies past what it has read. In libxml2
    // 2.9.14 a piece is handed over with the parser still on its last character; before it steps over
    // that character, it reads on when less than a few hundred bytes are left in its buffer.
    void skip_raw_text(htmlParserCtxt* parser) {
        if (!feeding_ || !parser->input || !parser->name)
            return;
        const char* name = reinterpret_cast<const char*>(parser->name);
        if (std::strcmp(name, "script") != 0 && std::strcmp(name, "style") != 0)
            return;
        const std::string_view text = feed_.text;
        const auto buffered = static_cast<size_t>(parser->input->end - parser->input->cur);
        if (buffered > feed_.read)
            return;
        const size_t at = feed_.read - buffered;
        if (at >= text.size() || raw_text_ends(text, at, name))
            return;  // the last piece, handed over at the end
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t last = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t from = at + last;
        if (from > text.size())
            return;
        size_t to = from;
        while ((to = text.find('<', to)) != std::string_view::npos && !raw_text_ends(text, to, name))
            ++to;
        if (to == std::string_view::npos)
            to = text.size();
        const std::string_view rest = text.substr(from, to - from);
        if (!sinks_.empty()) {
            // Characters XML does not allow are dropped by the parser: such a text is left to it.
            if (!plain_text(rest))
                return;
            for (const text_sink& sink : sinks_)
                sink.text->append(rest);
        }
        if (to <= feed_.read) {
            parser->input->cur = parser->input->end - (feed_.read - to) - last;
        } else {
            feed_.read = to;
            parser->input->cur = parser->input->end - last;
        }
    }

    static bool raw_text_ends(std::string_view text, size_t at, const char* name) {
        const size_t name_length = std::strlen(name);
        return text.size() - at >= 2 + name_length && text[at] == '<' && text[at + 1] == '/' &&
               xmlStrncasecmp(reinterpret_cast<const xmlChar*>(text.data() + at + 2),
                              reinterpret_cast<const xmlChar*>(name), static_cast<int>(name_length)) == 0;
    }

    // Text the parser hands over byte for byte: no control character but tab and line ends, and
    // neither U+FFFE nor U+FFFF (the page is valid UTF-8 without NUL by now).
    static bool plain_text(std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))
                return false;
        }
        return true;
    }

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

// The way of reading a <script> that skip_raw_text leans on is that of libxml2 2.9.14, the version
// Debian 12 and 13 both ship; with any other, the parser reads every byte itself.
bool page_reader::can_skip = false;

void ignore_libxml_message(void*, const char*, ...) {}

// libxml2 before 2.10 reads the text as UTF-8 once its context's charset says so; switching to UTF-8 would
// also copy the page through a converter that changes nothing. Later versions are told by the switch
// alone, which there makes no copy.
#if LIBXML_VERSION < 21000
constexpr bool needs_utf8_switch = false;
#else
constexpr bool needs_utf8_switch = true;
#endif

}  // namespace

page_parts parse_page(std::string_view body, std::string_view content_type, bool step_over_scripts) {
    // libxml2 sets up its globals on first use, which two resolver threads must not do at once.
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        xmlInitParser();
        page_reader::can_skip = LIBXML_VERSION == 20914 && std::strcmp(xmlParserVersion, "20914") == 0;
    });
    // A page in a broken charset makes libxml2 report through its generic handler, which NOERROR leaves
    // on; the handler is per thread, so each parse silences its own.
    xmlSetGenericErrorFunc(nullptr, ignore_libxml_message);
    page_reader reader;
    const std::string charset = page_charset(body, content_type);
    if (body.size() > INT_MAX / 16)
        body = body.substr(0, INT_MAX / 16);
    std::string storage;
    std::string_view text = page_in_utf8(body, charset, storage);
    // The UTF-8 converter skipped a byte order mark; where no converter is used, it is skipped here.
    if (!needs_utf8_switch && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    const parser_context_ptr context(
        reader.parser_on(text, step_over_scripts && page_reader::can_skip && !needs_utf8_switch));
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
    if (!needs_utf8_switch) {
        context->charset = XML_CHAR_ENCODING_UTF8;
    } else if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8")) {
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
