#include "resolve/page_charset.h"
#include "text/text_utils.h"

#include "http/media_types.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace klipsa {
namespace {

constexpr uint64_t high_bits = 0x8080808080808080u;

// Eight bytes from `at`, read as one word.
uint64_t word_at(std::string_view bytes, size_t at) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

// Where the run of ASCII bytes from `at` (NULs included when `with_nul`) first leaves whole words.
// Pages are mostly ASCII: eight bytes are looked at at once.
size_t past_ascii_words(std::string_view bytes, size_t at, bool with_nul) {
    while (at + sizeof(uint64_t) <= bytes.size()) {
        const uint64_t word = word_at(bytes, at);
        const bool has_nul = ((word - 0x0101010101010101u) & ~word & high_bits) != 0;
        if ((word & high_bits) != 0 || (!with_nul && has_nul))
            break;
        at += sizeof(uint64_t);
    }
    return at;
}

bool valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        i = past_ascii_words(bytes, i, true);
        if (i >= bytes.size())
            break;
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t extra = 0;
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        if (i + extra >= bytes.size() && extra > 0)
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

// The charset named in a <meta charset=...> or a <meta http-equiv content="...; charset=..."> near the start.
std::string meta_charset(std::string_view body) {
    const std::string head = lower(body.substr(0, 1024));
    size_t at = 0;
    while ((at = head.find("<meta", at)) != std::string::npos) {
        const size_t end = head.find('>', at);
        const std::string_view tag =
            std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t charset = tag.find("charset");
        if (charset != std::string_view::npos) {
            size_t value = tag.find_first_not_of(" \t\r\n", charset + 7);
            if (value != std::string_view::npos && tag[value] == '=') {
                value = tag.find_first_not_of(" \t\r\n\"'", value + 1);
                if (value != std::string_view::npos) {
                    const size_t stop = tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:", value);
                    std::string name(tag.substr(value, stop == std::string_view::npos ? stop : stop - value));
                    if (!name.empty())
                        return name;
                }
            }
        }
        if (end == std::string::npos)
            break;
        at = end;
    }
    return {};
}

// Labels that browsers read as windows-1252, which holds Latin-1 and more.
std::string normal_charset(std::string charset) {
    charset = lower(charset);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii" ||
        charset == "ascii" || charset == "iso8859-1" || charset == "cp1252" || charset == "l1")
        return "windows-1252";
    if (charset == "utf8")
        return "utf-8";
    return charset;
}

const char replacement_character[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0.
size_t utf8_sequence(std::string_view bytes) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (length == 0 || length > bytes.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80)
            return 0;
    const auto second = static_cast<unsigned char>(length > 1 ? bytes[1] : 0);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// Where `bytes` first hold a byte that starts no valid UTF-8 sequence, or a NUL; their size if nowhere.
size_t first_bad_utf8(std::string_view bytes, size_t from) {
    size_t at = from;
    while (at < bytes.size()) {
        at = past_ascii_words(bytes, at, false);
        if (at >= bytes.size())
            break;
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c != 0 && c < 0x80) {
            ++at;
            continue;
        }
        const size_t length = c == 0 ? 0 : utf8_sequence(bytes.substr(at));
        if (length == 0)
            return at;
        at += length;
    }
    return at;
}

// UTF-8 as HTML reads it: a byte that starts no valid sequence, and a NUL, as U+FFFD. Nearly every page
// has none, and is then taken as it is, without a copy.
std::string_view clean_utf8(std::string_view bytes, std::string& storage) {
    size_t bad = first_bad_utf8(bytes, 0);
    if (bad == bytes.size())
        return bytes;
    std::string out;
    out.reserve(bytes.size() + 64);
    size_t run = 0;
    while (bad < bytes.size()) {
        out.append(bytes.substr(run, bad - run));
        out += replacement_character;
        run = bad + 1;
        bad = first_bad_utf8(bytes, run);
    }
    out.append(bytes.substr(run));
    storage = std::move(out);
    return storage;
}

struct iconv_closer {
    void operator()(void* converter) const { iconv_close(static_cast<iconv_t>(converter)); }
};

// iconv_open's failure is the handle (iconv_t)-1; read as a number, no pointer is made from one.
bool iconv_failed(iconv_t opened) { return reinterpret_cast<std::intptr_t>(opened) == -1; }

}  // namespace

std::string page_charset(std::string_view body, std::string_view content_type) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        return "utf-8";
    if (body.substr(0, 2) == "\xFF\xFE")
        return "utf-16le";
    if (body.substr(0, 2) == "\xFE\xFF")
        return "utf-16be";
    std::string charset = type_charset(content_type);
    if (charset.empty())
        charset = meta_charset(body);
    if (!charset.empty())
        return normal_charset(charset);
    return valid_utf8(body) ? "utf-8" : "windows-1252";
}

std::string_view page_in_utf8(std::string_view body, const std::string& charset, std::string& storage) {
    if (charset == "utf-8")
        return clean_utf8(body, storage);
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    if (iconv_failed(opened))
        opened = iconv_open("UTF-8", "WINDOWS-1252");
    if (iconv_failed(opened))
        return clean_utf8(body, storage);
    const std::unique_ptr<void, iconv_closer> converter(opened);
    // Converted a piece at a time, so that only the pages the text fills are ever touched.
    std::string out;
    out.reserve(body.size() + body.size() / 4 + 64);
    char piece[16384];
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (in_left > 0) {
        char* to = piece;
        size_t room = sizeof piece;
        const size_t result = iconv(opened, &in, &in_left, &to, &room);
        out.append(piece, static_cast<size_t>(to - piece));
        if (result != static_cast<size_t>(-1))
            break;
        if (errno != E2BIG) {
            // A byte the charset has no character for, or a sequence cut off at the end.
            out += replacement_character;
            ++in;
            --in_left;
        }
    }
    const std::string_view clean = clean_utf8(out, storage);
    if (clean.data() == out.data())
        storage = std::move(out);
    return storage;
}

}  // namespace klipsa
