#pragma once

#include <libxml/HTMLparser.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace klipsa {

// libxml2's HTML parser reading the page from our bytes a piece at a time, instead of from a copy of
// its own, and stepping over the rest of a long script at once instead of a character at a time.
class page_feed {
public:
    // Whether the libxml2 in use reads a <script> or <style> the way step_over_raw_text leans on.
    static bool can_step();

    // A parser over `text`, which must outlive it; nullptr where libxml2 could not make one.
    htmlParserCtxt* parser_on(std::string_view text);

    // Called as the parser hands over a piece of a <script> or <style>: the rest of it up to its end, which
    // the parser is then moved past, or nothing where the parser reads on itself. Where `text_kept`, a rest
    // the parser would not hand over byte for byte is left to it.
    std::optional<std::string_view> step_over_raw_text(htmlParserCtxt* parser, bool text_kept);

private:
    static int read_bytes(void* context, char* buffer, int length);

    std::string_view text_;
    size_t read_ = 0;  // how far the parser has read
};

}  // namespace klipsa
