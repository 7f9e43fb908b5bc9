/*
 * Cuts single facts out of fetched page text: a line that matches a pattern, then a code, title or
 * link within such a line. grep and title_line return views into the caller's text, which must
 * outlive them; the other extractors return copies. Something not found comes back as nullopt,
 * while decode_title_entities and clean_title return a string in either case.
 */
#include "resolve/page_text.h"

#include "text/text_utils.h"

namespace klipsa {
namespace {

// RE2 takes its own string view: re2::StringPiece before 2023, absl::string_view
// since, and neither converts from std::string_view on every release.
re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

RE2::Options byte_pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    return options;
}

std::optional<std::string_view> grep(const RE2& pattern, std::string_view text) {
    re2::StringPiece match;
    if (!pattern.Match(piece(text), 0, text.size(), RE2::UNANCHORED, &match, 1))
        return std::nullopt;
    const size_t at = static_cast<size_t>(match.data() - text.data());
    // Without the test for 0, at - 1 would wrap to npos and rfind would find the last newline of
    // the whole text. In "ab\ncd" a match at 4 finds the newline at 2, so the line runs from 3 to
    // the end.
    const size_t newline_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const size_t end = text.find('\n', at);
    return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

std::optional<std::string> verification_code(std::string_view data_line) {
    // The greedy lead makes the capture the last occurrence on the line.
    static const RE2 code(R"re(.*"t": "([^"]*)",)re", byte_pattern_options());
    std::string found;
    if (!RE2::PartialMatch(piece(data_line), code, &found))
        return std::nullopt;
    return found;
}

std::optional<std::string_view> title_line(std::string_view text) {
    static const RE2 title("<title>.*</title>", byte_pattern_options());
    return grep(title, text);
}

std::optional<std::string> title_between(std::string_view line, std::string_view opening) {
    const std::string closing = "</title>";
    const size_t last_close = line.rfind(closing);
    if (last_close == std::string_view::npos)
        return std::nullopt;
    // Searching only before last_close keeps start from passing it, so the length below cannot
    // wrap. For "<title>A</title>" last_close is 8 and start is 7, which leaves "A".
    const size_t last_open = line.substr(0, last_close).rfind(opening);
    if (last_open == std::string_view::npos)
        return std::nullopt;
    const size_t start = last_open + opening.size();
    return std::string(line.substr(start, last_close - start));
}

// "&amp;" goes last so that "&amp;lt;" ends as "&lt;" and is not decoded twice.
std::string decode_title_entities(const std::string& title) {
    return replace_all(replace_all(replace_all(title, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
}

std::string clean_title(const std::string& title) {
    static const RE2 liveleak_prefix("(?i:liveleak.com) - ", byte_pattern_options());
    static const char* const suffixes[] = {" | sevenload", " - MyVideo", " - Dailymotion Zeige anderen Deine Videos"};

    std::string_view rest(title);
    if (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    } else {
        // Consume matches only at the start and moves unmatched past the prefix; "LiveLeak.com -
        // Cat - MyVideo" ends as "Cat" once the suffix is gone too.
        re2::StringPiece unmatched = piece(rest);
        if (RE2::Consume(&unmatched, liveleak_prefix))
            rest = std::string_view(unmatched.data(), unmatched.size());
    }
    for (const char* suffix : suffixes) {
        if (ends_with(rest, suffix)) {
            rest.remove_suffix(std::string_view(suffix).size());
            break;
        }
    }
    return std::string(rest);
}

std::optional<std::string> resolver_download_link(std::string_view line) {
    static const RE2 anchor(R"re(.*<a href="([^"]*)" target="_blank">Download von)re", byte_pattern_options());
    std::string link;
    if (!RE2::PartialMatch(piece(line), anchor, &link))
        return std::nullopt;
    return link;
}

}  // namespace klipsa
