#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string_view>

namespace klipsa {

struct pixbuf_unref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using pixbuf_ptr = std::unique_ptr<GdkPixbuf, pixbuf_unref>;

// The largest picture shown beside the bar; a poster is scaled down to fit it.
inline constexpr int poster_width = 96;
inline constexpr int poster_height = 54;

// A picture from the network as a small pixbuf, decoded from memory only: a
// PNG, JPEG, GIF or WebP by its first bytes (no loader that may read other
// files, such as SVG's), at most 8192 pixels on a side. Null for anything else.
pixbuf_ptr small_picture(std::string_view bytes);

}  // namespace klipsa
