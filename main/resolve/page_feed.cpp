#include "resolve/page_feed.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cstring>

namespace klipsa {
namespace {

bool raw_text_ends(std::string_view text, size_t at, const char* name) {
    const size_t name_length = std::strlen(name);
    return text.size() - at >= 2 + name_length && text[at] == '<' && text[at + 1] == '/' &&
           xmlStrncasecmp(reinterpret_cast<const xmlChar*>(text.data() + at + 2),
                          reinterpret_cast<const xmlChar*>(name), static_cast<int>(name_length)) == 0;
}

// Text the parser hands over byte for byte: no control character but tab and line ends, and
// neither U+FFFE nor U+FFFF (the page is valid UTF-8 without NUL by now).
bool plain_text(std::string_view text) {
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

}  // namespace

// The way of reading a <script> that step_over_raw_text leans on is that of libxml2 2.9.14, the version
// Debian 12 and 13 both ship; with any other, the parser reads every byte itself.
bool page_feed::can_step() { return LIBXML_VERSION == 20914 && std::strcmp(xmlParserVersion, "20914") == 0; }

int page_feed::read_bytes(void* context, char* buffer, int length) {
    page_feed& feed = *static_cast<page_feed*>(context);
    const size_t count = std::min(static_cast<size_t>(std::max(length, 0)), feed.text_.size() - feed.read_);
    std::memcpy(buffer, feed.text_.data() + feed.read_, count);
    feed.read_ += count;
    return static_cast<int>(count);
}

htmlParserCtxt* page_feed::parser_on(std::string_view text) {
    text_ = text;
    read_ = 0;
    htmlParserCtxt* parser = htmlNewParserCtxt();
    if (!parser)
        return nullptr;
    xmlParserInputBuffer* buffer = xmlParserInputBufferCreateIO(read_bytes, nullptr, this, XML_CHAR_ENCODING_NONE);
    xmlParserInput* input = buffer ? xmlNewIOInputStream(parser, buffer, XML_CHAR_ENCODING_NONE) : nullptr;
    if (!input) {
        if (buffer)
            xmlFreeParserInputBuffer(buffer);
        htmlFreeParserCtxt(parser);
        return nullptr;
    }
    // A failed push frees the input itself.
    if (inputPush(parser, input) < 0) {
        htmlFreeParserCtxt(parser);
        return nullptr;
    }
    return parser;
}

// The parser reads a <script> or <style> to the first "</" and its name, handing its text over in pieces of
// 1000 characters, one character at a time; most of a page's bytes are in scripts that the rules never read.
// Once it has handed over a piece, the rest up to that end is found here with a byte search, and the parser
// goes on from there: from its buffer, or from the page where the end lies past what it has read. In libxml2
// 2.9.14 a piece is handed over with the parser still on its last character; before it steps over that
// character, it reads on when less than a few hundred bytes are left in its buffer.
std::optional<std::string_view> page_feed::step_over_raw_text(htmlParserCtxt* parser, bool text_kept) {
    if (!parser->input || !parser->name)
        return std::nullopt;
    const char* name = reinterpret_cast<const char*>(parser->name);
    if (std::strcmp(name, "script") != 0 && std::strcmp(name, "style") != 0)
        return std::nullopt;
    const auto buffered = static_cast<size_t>(parser->input->end - parser->input->cur);
    if (buffered > read_)
        return std::nullopt;
    const size_t at = read_ - buffered;
    if (at >= text_.size() || raw_text_ends(text_, at, name))
        return std::nullopt;  // the last piece, handed over at the end
    const auto lead = static_cast<unsigned char>(text_[at]);
    const size_t last = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const size_t from = at + last;
    if (from > text_.size())
        return std::nullopt;
    size_t to = from;
    while ((to = text_.find('<', to)) != std::string_view::npos && !raw_text_ends(text_, to, name))
        ++to;
    if (to == std::string_view::npos)
        to = text_.size();
    const std::string_view rest = text_.substr(from, to - from);
    // Characters XML does not allow are dropped by the parser: such a text is left to it.
    if (text_kept && !plain_text(rest))
        return std::nullopt;
    if (to <= read_) {
        parser->input->cur = parser->input->end - (read_ - to) - last;
    } else {
        read_ = to;
        parser->input->cur = parser->input->end - last;
    }
    return rest;
}

}  // namespace klipsa
