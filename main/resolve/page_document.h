#pragma once

#include "resolve/page_charset.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klipsa {

// A <video> or <audio> element: its own src and its <source>s (src, type) in order.
struct media_element {
    std::string src;
    std::string poster;  // the <video poster> picture
    std::vector<std::pair<std::string, std::string>> sources;
};

// What the media rules read from one HTML page, as its parser sees it:
// attribute values and text with their entities decoded, in UTF-8.
struct page_parts {
    std::string base_href;
    // <meta property=...> or <meta name=...>, the key in lower case, and its content, in page order.
    std::vector<std::pair<std::string, std::string>> metas;
    std::string title;                 // the first <title>'s text
    std::string first_h1;              // the first <h1>'s text
    std::vector<std::string> json_ld;  // the text of each <script type="application/ld+json">
    std::vector<media_element> videos;
    std::vector<media_element> audios;
};

// Parses the page with libxml2's HTML parser, recovering from any fault and
// fetching nothing; NUL bytes are read as U+FFFD, as browsers do. Where the
// libxml2 in use allows, the parser reads the page a piece at a time and steps
// over the rest of a long script; `step_over_scripts` false has it read every
// byte of a copy, with the same result, more slowly.
page_parts parse_page(std::string_view body, std::string_view content_type, bool step_over_scripts = true);

}  // namespace klipsa
