/*
 * Finds the message catalog, binds gettext to it and fills named placeholders in the translated
 * texts. setup_translation has to run before _() can look into the chosen folder. That folder is
 * kept in one static string, which also marks whether the setup has been done.
 */
#include "text/translation.h"

#include "system/paths.h"
#include "system/service_config.h"

#include <clocale>
#include <libintl.h>
#include <sys/stat.h>

namespace klipsa {
namespace {

std::string& chosen_catalog_dir() {
    static std::string dir;
    return dir;
}

}  // namespace

// The fallback path is returned without a check that anything exists there.
std::string locate_resource(const std::string& name, bool directory) {
    std::string here = joined_path(current_directory(), name);
    struct stat st {};
    if (stat(here.c_str(), &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
        return here;
    return std::string(build::data_dir) + "/" + name;
}

void setup_translation() {
    std::string& dir = chosen_catalog_dir();
    if (!dir.empty())
        return;
    // Takes the locale from the environment, which also sets the decimal separator that
    // printf-style formatting uses.
    std::setlocale(LC_ALL, "");
    dir = locate_resource("po", true);
    bindtextdomain(text_domain, dir.c_str());
    // Messages come as UTF-8 whatever the locale's charset, which the character counting of the
    // progress line relies on.
    bind_textdomain_codeset(text_domain, "UTF-8");
    textdomain(text_domain);
}

const std::string& catalog_dir() { return chosen_catalog_dir(); }

std::string fill(std::string_view templ, named_values values) {
    std::string out;
    out.reserve(templ.size());
    size_t pos = 0;
    while (pos < templ.size()) {
        const size_t open = templ.find("%(", pos);
        if (open == std::string_view::npos)
            break;
        const size_t close = templ.find(")s", open + 2);
        if (close == std::string_view::npos)
            break;
        const std::string_view name = templ.substr(open + 2, close - open - 2);
        const auto* match = values.begin();
        while (match != values.end() && match->first != name)
            ++match;
        // An unknown name stays in the text. Only its "%(" is passed over, so a known placeholder
        // further inside is still found: "%(x %(a)s" with a=1 gives "%(x 1".
        if (match == values.end()) {
            out.append(templ.substr(pos, open + 2 - pos));
            pos = open + 2;
            continue;
        }
        out.append(templ.substr(pos, open - pos));
        out.append(match->second);
        pos = close + 2;
    }
    out.append(templ.substr(pos));
    return out;
}

}  // namespace klipsa

const char* _(const char* msgid) { return dgettext(klipsa::text_domain, msgid); }
