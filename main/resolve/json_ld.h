#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klipsa {

// A VideoObject or AudioObject of a page's JSON-LD that names its file.
struct json_ld_media {
    std::string link;  // contentUrl; embedUrl is a player page and never taken
    std::string type;  // encodingFormat, when given
    std::string name;
    bool audio = false;
};

// What one <script type="application/ld+json"> holds.
struct json_ld_reading {
    std::vector<json_ld_media> media;  // in the order of the block
    std::string name;                  // the first VideoObject's (else AudioObject's) name, entities left as they are
};

// Walks arrays, "@graph" and every nested object ("video" of an Article)
// for objects whose "@type" (a text or an array) is VideoObject or
// AudioObject. A block that does not parse gives nothing.
json_ld_reading read_json_ld(std::string_view block);

}  // namespace klipsa
