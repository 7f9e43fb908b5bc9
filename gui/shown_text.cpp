/*
 * Repairs the bytes first and then walks whole characters, so the cut never splits a UTF-8
 * sequence.
 */
#include "shown_text.h"

#include "gui.h"

#include <glib.h>

namespace klipsa {

std::string shown_text(const std::string& bytes, size_t most) {
    const gchar_ptr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    std::string out;
    size_t count = 0;
    for (const gchar* p = valid.get(); *p; p = g_utf8_next_char(p)) {
        // With `most` 3, four characters give three and the ellipsis; exactly three pass uncut, as
        // the loop ends before this holds.
        if (count++ == most) {
            out += "\xE2\x80\xA6";
            break;
        }
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_iscntrl(c))
            out += ' ';
        else
            out.append(p, g_utf8_next_char(p) - p);
    }
    return out;
}

}  // namespace klipsa
