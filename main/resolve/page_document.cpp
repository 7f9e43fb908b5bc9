#include "resolve/page_document.h"
#include "resolve/page_charset.h"
#include "resolve/page_feed.h"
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
#include <optional>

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
        if (reader.feed_)
            reader.step_over_raw_text(static_cast<htmlParserCtxt*>(context));
    }

    // The parser over `text`, which must outlive it: fed from it a piece at a time where `feeding`,
    // else over a copy of it.
    htmlParserCtxt* parser_on(std::string_view text, bool feeding) {
        if (!feeding || text.empty())
            return htmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
        feed_.emplace();
        return feed_->parser_on(text);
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
    std::optional<page_feed> feed_;

    // The rest of a long script or style at once, given to the sinks as the parser would give it.
    void step_over_raw_text(htmlParserCtxt* parser) {
        const auto rest = feed_->step_over_raw_text(parser, !sinks_.empty());
        if (rest)
            for (const text_sink& sink : sinks_)
                sink.text->append(*rest);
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
    static bool can_step = false;
    std::call_once(initialised, [] {
        xmlInitParser();
        can_step = page_feed::can_step();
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
    const parser_context_ptr context(reader.parser_on(text, step_over_scripts && can_step && !needs_utf8_switch));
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
