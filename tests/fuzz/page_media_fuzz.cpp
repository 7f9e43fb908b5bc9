// The page media rules on arbitrary bytes: the HTML parser's view of a page,
// the JSON-LD walk, the charset choice and the sniffing of first bytes.
#include "http/media_types.h"
#include "resolve/json_ld.h"
#include "resolve/page_media.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace klipsa;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the header's charset, so the charset paths are all reached.
    static const char* const types[] = {"text/html",
                                        "text/html; charset=utf-8",
                                        "text/html; charset=iso-8859-1",
                                        "text/html; charset=utf-16le",
                                        "application/octet-stream",
                                        ""};
    const char* type = types[size == 0 ? 0 : static_cast<uint8_t>(input[0]) % 6];
    const page_reading reading = read_page(input, type, "https://pages.test/dir/page.html?q=1");
    for (const media_candidate& media : reading.media) {
        (void)title_from_link(media.link);
        (void)media_extension(media.type, media.link, input.substr(0, 512));
    }
    (void)read_json_ld(input);
    (void)decode_html_entities(input);
    (void)sniffed_media_type(input);
    (void)looks_like_html(input);
    return 0;
}
