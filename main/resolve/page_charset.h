#pragma once

#include <string>
#include <string_view>

namespace klipsa {

// The charset a page is read in: the BOM's, else the Content-Type's, else a
// <meta> one among its first 1024 bytes, else UTF-8 where the bytes are
// valid UTF-8, else windows-1252 (what browsers take for Latin-1).
std::string page_charset(std::string_view body, std::string_view content_type);

// The page in UTF-8. libxml2 stops a document at the first byte its converter refuses, where a browser
// shows U+FFFD and reads on; so the conversion is done here, byte by refused byte, and a NUL or a byte that
// starts no valid sequence becomes U+FFFD. The text is either `body` itself or kept in `storage`.
std::string_view page_in_utf8(std::string_view body, const std::string& charset, std::string& storage);

}  // namespace klipsa
