// The saved pages of the page-media bench, and the CPU cost of reading one.
//   page_bench make news|latin1|json_ld FILE   writes a page of about 1 MiB, the same bytes every time
//   page_bench read FILE URL [RUNS]            reads the saved page as the step does, from its bytes to
//                                              its ranked links and title, RUNS times (default 21) in one
//                                              process; prints the median and the first run's CPU ms,
//                                              the first link and the title
// The pages carry what real news pages do: most bytes in scripts (bundles, state blobs, trackers),
// deep markup, many links and entities, a player page before the real video, the video declared by
// og:video and JSON-LD, and a <video> far down.
#include "resolve/page_media.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 1048576 bytes. Both page builders treat it as a floor: they add pieces until the page and its
// closing part reach it, so the last piece carries the page slightly past.
constexpr size_t page_size = 1u << 20;

// A fixed sequence, so every run of the bench reads the same page.
class numbers {
public:
    // A linear congruential step on 32-bit unsigned arithmetic, where overflow wraps by rule. The
    // low byte is dropped because the low bits of such a generator repeat after few steps. From
    // state 27 the new state is 4025120184, and the call returns 15723125.
    unsigned next() {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 8) & 0xFFFFFF;
    }
    const char* word() {
        static const char* const words[] = {"lorem",      "ipsum",  "dolor",  "sit",    "amet",    "consectetur",
                                            "adipiscing", "elit",   "sed",    "do",     "eiusmod", "tempor",
                                            "incididunt", "labore", "magna",  "aliqua", "enim",    "minim",
                                            "veniam",     "quis",   "nostrud"};
        // Taking the count from the table lets words be added without touching this line, though
        // that changes every page. The first draw, 15723125, leaves 5 modulo 21 and so picks
        // "consectetur".
        return words[next() % (sizeof words / sizeof *words)];
    }

private:
    // The seed is fixed and each page builder starts its own generator, so one page's bytes don't
    // depend on another's. Another seed, or one more draw anywhere, changes everything drawn after
    // it, and timings no longer compare with those of older pages.
    unsigned state_ = 27;
};

// Joins the words with single spaces and, after about one in eleven, adds text that needs
// decoding: single bytes FC and E4 for Latin-1, otherwise entities and a two-byte UTF-8 letter.
// The encoding doesn't affect the number of draws. The result never holds a quote, a backslash or
// a double hyphen, so callers put it unescaped into attributes, JSON strings and HTML comments.
std::string sentence(numbers& n, int words, bool latin1) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i)
            out += ' ';
        out += n.word();
        if (n.next() % 11 == 0)
            out += latin1 ? " M\xFCnchen \xE4rgert" : " &amp; caf&eacute; &#8211; M\xC3\xBCnchen";
    }
    return out;
}

// A minified bundle: code with strings that hold markup, comparisons and a "</div>" or two.
std::string bundle(numbers& n, size_t bytes) {
    std::string out = "<script>!function(e,t){\"use strict\";";
    // The size is tested before a function is added, so the script ends up to one function plus
    // the closing text above the asked size. In "i<n.length" a "<" stands right before a letter,
    // which looks like the start of a tag to a reader that doesn't skip script text.
    while (out.size() < bytes) {
        const unsigned k = n.next() % 1000;
        out += "var a" + std::to_string(k) + "=function(n){for(var i=0;i<n.length&&i<" + std::to_string(k) +
               ";i++){if(n[i]<" + std::to_string(k) + ")return'<div class=\"c" + std::to_string(k) +
               "\">'+e.t(n[i])+'<\\/div>'}return t&&t.x?t.x(" + std::to_string(k) + "):null};";
    }
    return out + "}(window,document);</script>\n";
}

// The state a framework leaves in the page: one long JSON line.
std::string state_blob(numbers& n, size_t bytes) {
    std::string out = "<script id=\"__STATE__\" type=\"application/json\">{\"articles\":[";
    bool first = true;
    // The limit counts the opening tag too. Entries are only added whole, so the JSON stays well
    // formed whatever size is asked for.
    while (out.size() < bytes) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"id\":" + std::to_string(n.next()) + ",\"headline\":\"" + sentence(n, 8, false) +
               "\",\"url\":\"/news/" + std::to_string(n.next()) + "\",\"image\":{\"src\":\"/img/" +
               std::to_string(n.next()) + ".jpg\",\"w\":640,\"h\":360}}";
    }
    return out + "]}</script>\n";
}

std::string story(numbers& n, bool latin1) {
    // Drawn once and used for the link, the pictures and the data attribute, so that they agree
    // within one story.
    const std::string id = std::to_string(n.next());
    return "<article class=\"teaser teaser--small\" data-id=\"" + id +
           "\"><div class=\"teaser__media\"><a href=\"/news/" + id + "\"><picture><source srcset=\"/img/" + id +
           ".webp 1x, /img/" + id + "@2x.webp 2x\" type=\"image/webp\"><img src=\"/img/" + id + ".jpg\" alt=\"" +
           sentence(n, 4, latin1) +
           "\" loading=\"lazy\" width=\"320\" height=\"180\"></picture></a></div><div class=\"teaser__body\"><h3 "
           "class=\"teaser__title\"><a href=\"/news/" +
           id + "\">" + sentence(n, 9, latin1) + "</a></h3><p class=\"teaser__text\">" + sentence(n, 30, latin1) +
           "</p><ul class=\"tags\"><li><a href=\"/tag/" + n.word() + "\">" + n.word() + "</a></li><li><a href=\"/tag/" +
           n.word() + "\">" + n.word() + "</a></li></ul><span class=\"time\">vor " + std::to_string(n.next() % 60) +
           " Minuten</span></div></article>\n";
}

// Builds the head, the start of the body and the closing part first, then fills the space between
// them with stories. All parts draw from one generator, so moving a part that draws changes the
// text of those after it.
std::string news_page(bool latin1) {
    numbers n;
    // The "e" after the sharp s is a literal of its own because it is a hex digit: written
    // together, it would be read as part of the \x escape before it. The player page comes before
    // the mp4 in the og:video tags, so the first tag is not the file itself.
    std::string head = std::string("<!DOCTYPE html>\n<html lang=\"de\"><head>") +
                       (latin1 ? "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
                               : "<meta charset=\"utf-8\">") +
                       "<title>Bench news &amp; clips &#8211; " + (latin1 ? "M\xFCnchen" : "M\xC3\xBCnchen") +
                       "</title>\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<meta property=\"og:type\" content=\"video.other\">"
                       "<meta property=\"og:title\" content=\"Bench clip: " +
                       (latin1 ? "Gr\xFC\xDF"
                                 "e"
                               : "Gr\xC3\xBC\xC3\x9F"
                                 "e") +
                       " &amp; more\">"
                       "<meta property=\"og:video\" content=\"https://player.example/embed/1\">"
                       "<meta property=\"og:video:type\" content=\"text/html\">"
                       "<meta property=\"og:video:secure_url\" content=\"/media/bench_clip.mp4\">"
                       "<meta property=\"og:video:type\" content=\"video/mp4\">"
                       "<meta property=\"og:video:width\" content=\"1280\">"
                       "<meta name=\"twitter:card\" content=\"player\">"
                       "<meta name=\"twitter:player\" content=\"https://player.example/embed/1\">\n";
    for (int i = 0; i < 40; ++i)
        head += "<link rel=\"preload\" as=\"script\" href=\"/static/chunk-" + std::to_string(n.next()) + ".js\">";
    head += "\n<style>";
    // The 24000 covers the whole head so far, meta tags and preload links included, not just the
    // styles. A colour is 100 to 999, so it has three digits and is a valid short hex colour.
    while (head.size() < 24000)
        head += ".c" + std::to_string(n.next() % 1000) + ">a:hover{color:#" + std::to_string(n.next() % 900 + 100) +
                ";margin:0 auto;font:14px/1.4 sans-serif}";
    head += "</style>\n";
    head += bundle(n, 180000);
    // The video sits two levels down, inside an article whose @type is an array, and its embedUrl
    // comes before its contentUrl. HTML leaves entities in scripts alone, so the "&amp;" in the
    // name reaches a JSON parser as it stands.
    head +=
        "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@graph\":["
        "{\"@type\":\"WebPage\",\"name\":\"Bench news\"},{\"@type\":[\"NewsArticle\"],\"headline\":\"Bench\","
        "\"video\":{\"@type\":\"VideoObject\",\"name\":\"Bench clip &amp; more\",\"embedUrl\":"
        "\"https://player.example/embed/1\",\"contentUrl\":\"/media/bench_clip.mp4\",\"encodingFormat\":"
        "\"video/mp4\"}}]}</script>\n";
    head += "</head>\n";
    std::string body = "<body class=\"page page--article\"><div id=\"app\"><header class=\"site-header\"><nav><ul>";
    for (int i = 0; i < 60; ++i)
        body += "<li class=\"nav__item\"><a class=\"nav__link\" href=\"/section/" + std::string(n.word()) + "\">" +
                n.word() + "</a></li>";
    body += "</ul></nav></header>\n<main><h1 class=\"headline\">Bench headline</h1>\n";
    // Made before the stories because the loop below needs its length. The playlist is listed
    // before the mp4 here, unlike in the head, which names only the mp4.
    std::string tail = std::string("<figure class=\"player\"><video controls preload=\"none\" poster=\"/p.jpg\">") +
                       "<source src=\"/media/bench_clip.m3u8\" type=\"application/x-mpegURL\">"
                       "<source src=\"/media/bench_clip.mp4\" type=\"video/mp4\"></video></figure>\n" +
                       "</main><footer>" + sentence(n, 20, latin1) + "</footer></div>\n" +
                       "<script src=\"/static/app.js\" async></script>"
                       "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}"
                       "</script>\n</body></html>\n";
    std::string page = head + body;
    size_t stories = 0;
    const std::string state = state_blob(n, 260000);
    // Until story 200 the state blob's size is held back, as it has yet to be added. The pass that
    // adds it also ends the reservation, so the sum doesn't jump. Without this the blob would push
    // the page about 260000 bytes past its target if the stories had already filled it.
    while (page.size() + tail.size() + (stories < 200 ? state.size() : 0) < page_size) {
        page += story(n, latin1);
        // Ads and trackers between the stories, as inline scripts.
        if (++stories % 25 == 0)
            page +=
                "<div class=\"ad\"><script>(function(){var s=document.createElement('script');s.src="
                "'https://ads.example/t.js?r='+Math.random();if(1<2&&s)document.head.appendChild(s)})();"
                "</script></div>\n";
        // The count was raised in the condition above, so this is true in one pass only, right
        // after the 200th story and the ad that follows it.
        if (stories == 200)
            page += state;
    }
    page += tail;
    return page;
}

// A page that is mostly JSON-LD: a long ItemList of VideoObjects, the page's own video among them.
std::string json_ld_page() {
    numbers n;
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Bench clips</title>\n";
    // Made first so that both loops below can count its length. It begins by closing the head, so
    // all that is added before it, the filler comments too, lies in the head.
    const std::string tail = "</head><body><h1>Clips</h1><p>" + sentence(n, 40, false) + "</p></body></html>\n";
    page +=
        "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"WebPage\","
        "\"name\":\"Bench clips\"}</script>\n";
    page += "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@graph\":[";
    // The page's own video opens the graph, and each later entry brings its own leading comma. It
    // is the only entry with a contentUrl, given as an object with an @id instead of a plain
    // string; the list items have just an embedUrl. The doubled backslash writes a JSON escape for
    // "&" into the page.
    page +=
        "{\"@type\":[\"VideoObject\",\"CreativeWork\"],\"name\":\"Bench clip \\u0026 more\",\"contentUrl\":"
        "{\"@id\":\"/media/bench_clip.mp4\"},\"encodingFormat\":\"video/mp4\",\"uploadDate\":\"2026-01-01\"}";
    // The 4096 bytes leave room for the last item's overshoot, the closing brackets and the broken
    // block. An item has 31 words; at 47 bytes each, the longest word with its space and the added
    // entities, that is 1457 bytes of text.
    while (page.size() + tail.size() + 4096 < page_size) {
        const std::string id = std::to_string(n.next());
        page += ",{\"@type\":\"ItemList\",\"itemListElement\":[{\"@type\":\"ListItem\",\"position\":" +
                std::to_string(n.next() % 100) + ",\"item\":{\"@type\":\"VideoObject\",\"name\":\"" +
                sentence(n, 6, false) + "\",\"description\":\"" + sentence(n, 25, false) +
                "\",\"thumbnailUrl\":[\"/img/" + id + ".jpg\",\"/img/" + id +
                "@2x.jpg\"],\"duration\":\"PT1M33S\",\"embedUrl\":\"https://player.example/embed/" + id +
                "\",\"interactionStatistic\":{\"@type\":\"InteractionCounter\",\"userInteractionCount\":" +
                std::to_string(n.next()) + "}}}]}";
    }
    page += "]}</script>\n";
    // The rest of the page's JSON-LD is broken, as a cut or hand-edited block is.
    page += "<script type=\"application/ld+json\">{\"@type\":\"VideoObject\",\"contentUrl\":</script>\n";
    // Fills the remaining gap with comments, so the page passes the target by less than one of
    // them.
    while (page.size() + tail.size() < page_size)
        page += "<!-- " + sentence(n, 12, false) + " -->\n";
    return page + tail;
}

// CPU time of the whole process, all threads included; time spent waiting doesn't count.
double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Returns the exit code. An unknown kind gives 2 before the file is opened, so an existing file is
// left as it was.
int make(const std::string& kind, const char* file) {
    std::string page;
    if (kind == "news")
        page = news_page(false);
    else if (kind == "latin1")
        page = news_page(true);
    else if (kind == "json_ld")
        page = json_ld_page();
    else
        return 2;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << page;
    return out.good() ? 0 : 1;
}

// Loads the file once, outside the measured time. Needs at least one run, since it takes the first
// cost without a check; main sees to that.
int read(const char* file, const char* url, int runs) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string page = bytes.str();
    std::vector<double> costs;
    klipsa::page_reading reading;
    for (int i = 0; i < runs; ++i) {
        const double start = cpu_ms();
        // The answer as the bench's server gives it: no charset, so the page's own decides.
        reading = klipsa::read_page(page, "text/html", url);
        // The cost includes replacing the previous run's result, which from the second run on has
        // contents to free.
        costs.push_back(cpu_ms() - start);
    }
    // Must be taken before the sort, which moves it. It is kept apart because the first run meets
    // cold caches and a fresh heap.
    const double first = costs.front();
    std::sort(costs.begin(), costs.end());
    // With 21 runs the median is element 10; with an even count it is the upper of the middle two,
    // element 2 of 4. The "-" keeps the columns in place when no link was found, and the title
    // comes last because it can hold spaces.
    std::printf("%.3f %.3f %s %s\n", costs[costs.size() / 2], first,
                reading.media.empty() ? "-" : reading.media.front().link.c_str(), reading.title.c_str());
    return reading.media.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2], argv[3]);
    // Text that isn't a number reads as 0, so it and negative counts become one run.
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "read") == 0)
        return read(argv[2], argv[3], argc == 5 ? std::max(1, std::atoi(argv[4])) : 21);
    std::fprintf(stderr, "usage: page_bench make news|latin1|json_ld FILE | read FILE URL [RUNS]\n");
    return 2;
}
