/*
 * Turns picture bytes into a small pixbuf: the first bytes choose the loader, the loader calls fit
 * once it knows the picture's size, and the finished pixbuf is measured again before it is handed
 * out. A failure at any stage ends in null, with the GError freed and the loader released.
 */
#include "poster_image.h"

#include <algorithm>

namespace klipsa {
namespace {

constexpr int largest_side = 8192;

struct loader_free {
    void operator()(GdkPixbufLoader* loader) const {
        // GdkPixbuf warns about a loader released unclosed; closing again after small_picture has
        // done so does nothing.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};

const char* type_by_first_bytes(std::string_view bytes) {
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (bytes.substr(0, 3) == "\xFF\xD8\xFF")
        return "jpeg";
    if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")
        return "gif";
    // RIFF also holds other kinds of data, such as sound, so the kind at byte 8 must match too.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
        return "webp";
    return nullptr;
}

// Scales to fit the box before the pixels are made; a width or height of 0 tells the loader to give up.
void fit(GdkPixbufLoader* loader, gint width, gint height, gpointer) {
    if (width <= 0 || height <= 0 || width > largest_side || height > largest_side) {
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    // The 1.0 keeps small pictures from growing. 1024x512 gives min(1, 0.09375, 0.105) and so
    // 96x48; 8192x10 would give a height of 0, which max raises to 1.
    const double scale = std::min({1.0, double(poster_width) / width, double(poster_height) / height});
    gdk_pixbuf_loader_set_size(loader, std::max(1, int(width * scale)), std::max(1, int(height * scale)));
}

}  // namespace

pixbuf_ptr small_picture(std::string_view bytes) {
    const char* type = type_by_first_bytes(bytes);
    if (!type)
        return nullptr;
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, loader_free> loader(gdk_pixbuf_loader_new_with_type(type, &error));
    if (!loader) {
        g_clear_error(&error);
        return nullptr;
    }
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(fit), nullptr);
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    // Close takes the same pointer, which must be null on entry.
    g_clear_error(&error);
    const bool closed = written && gdk_pixbuf_loader_close(loader.get(), &error);
    g_clear_error(&error);
    GdkPixbuf* pixbuf = closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // fit only asks for a size; this holds the loader's result to it.
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) > poster_width || gdk_pixbuf_get_height(pixbuf) > poster_height)
        return nullptr;
    // The loader owns the pixbuf and is released on return, so the caller needs a reference of its
    // own.
    return pixbuf_ptr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace klipsa
