#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klipsa {

// A link the page gives as its media, made absolute.
struct media_candidate {
    std::string link;
    std::string type;  // the type the page declared for it, or empty
    bool audio = false;
};

// What a page says of its own media and title.
struct page_reading {
    // Best first: og:video (secure_url, url, og:video), twitter:player:stream,
    // JSON-LD contentUrl, <video>; the page's audio only after every video.
    std::vector<media_candidate> media;
    // og:title, else the JSON-LD name, else <title>, else the first <h1>;
    // entities decoded, white space collapsed; empty when none has text.
    std::string title;
    // The picture that stands for the video: og:image, else the first <video poster>; absolute, or empty.
    std::string poster;
};

// Reads an HTML page fetched from `page_address` (its final address, after
// redirects); `content_type` is the answer's, for its charset. Links are
// resolved against <base href> and that address; only http and https ones
// are kept, and none of blob: or data:.
page_reading read_page(std::string_view body, std::string_view content_type, const std::string& page_address);

// Every named and numeric HTML entity decoded; an unknown one stays as it is.
std::string decode_html_entities(std::string_view text);

// Runs of white space as one blank, none at either end.
std::string collapsed_white_space(std::string_view text);

// The file name of a link, percent-decoded and without its extension: the title of last resort.
std::string title_from_link(std::string_view link);

}  // namespace klipsa
