/*
 * Words a settings_notice as one translated sentence. settings_notice_text picks a pattern by the
 * notice's kind and reads just the fields that kind needs, so whoever builds a notice must fill
 * those and may leave the rest at their defaults. Two helpers prepare the variable parts: one fits
 * a value from the file into a short single line, the other says why a read failed.
 */
#include "settings/settings_notice.h"

#include "settings/settings_format.h"
#include "system/system_error_text.h"
#include "text/text_utils.h"
#include "text/translation.h"

namespace klipsa {
namespace {

// A value as it can stand in one line of the log, cut short when long.
std::string shown_value(const std::string& value) {
    constexpr size_t longest = 60;
    // A value may hold line breaks from continuation lines; as blanks they keep the message on one
    // line.
    std::string shown = replace_all(value, "\n", " ");
    if (shown.size() <= longest)
        return shown;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a two-byte
    // character in bytes 59 and 60, shown[60] is such a byte, so cut becomes 59 and the character
    // is left out whole. The index is valid because the text is longer than 60 bytes here.
    size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80)
        --cut;  // not inside a UTF-8 sequence
    return shown.substr(0, cut) + "...";
}

// The size is tested first because a file that is too large comes with error 0, just like one that
// is not regular.
std::string reading_problem(const settings_notice& notice) {
    if (notice.too_large)
        return fill(_("it is larger than %(most)s bytes"), {{"most", std::to_string(largest_settings_file)}});
    return notice.error ? error_text(notice.error) : _("not a regular file");
}

}  // namespace

std::string settings_notice_text(const settings_notice& notice) {
    using kind = settings_notice::kind;
    switch (notice.what) {
    case kind::creating: {
        // This pattern has a plain %s instead of a named placeholder, so the name is put in by
        // hand; a translation without %s is returned unchanged.
        std::string text = _("Config file %s not found. Creating one for you...");
        if (const size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, notice.file);
        return text;
    }
    case kind::set_to_default:
        return _("Setting settings to default...");
    case kind::not_regular:
        return fill(_("%(file)s is not a regular file; the settings are not saved"), {{"file", notice.file}});
    case kind::cannot_read:
        return fill(_("Could not read the settings file %(file)s: %(reason)s. Using the defaults."),
                    {{"file", notice.file}, {"reason", reading_problem(notice)}});
    case kind::ignored_lines:
        return fill(_("Ignored lines of %(file)s that are not settings; the first is line %(line)s"),
                    {{"file", notice.file}, {"line", std::to_string(notice.line)}});
    case kind::backup_failed:
        // The placeholder "file" takes the backup's name here; the settings file goes into
        // "settings".
        return fill(_("Could not keep the old settings as %(file)s: %(reason)s. %(settings)s stays as it is."),
                    {{"file", notice.backup}, {"reason", error_text(notice.error)}, {"settings", notice.file}});
    case kind::cannot_write:
        return fill(_("Could not write the settings file %(file)s: %(reason)s"),
                    {{"file", notice.file}, {"reason", error_text(notice.error)}});
    case kind::invalid_number:
        return fill(_("Invalid value \"%(value)s\" for %(key)s in the section [download] of %(file)s "
                      "(a whole number from %(lowest)s to %(highest)s is wanted); using %(default)s"),
                    {{"value", shown_value(notice.value)},
                     {"key", notice.key},
                     {"file", notice.file},
                     {"lowest", std::to_string(notice.lowest)},
                     {"highest", std::to_string(notice.highest)},
                     {"default", std::to_string(notice.fallback)}});
    case kind::missing_number:
        return fill(_("No value for %(key)s in the section [download] of %(file)s; using %(default)s"),
                    {{"key", notice.key}, {"file", notice.file}, {"default", std::to_string(notice.fallback)}});
    case kind::invalid_rate:
        return fill(_("Invalid value \"%(value)s\" for max_rate in the section [download] of %(file)s "
                      "(bytes per second such as 500k or 2M, at most %(highest)s, or 0 for no limit, is wanted); "
                      "using %(default)s"),
                    {{"value", shown_value(notice.value)},
                     {"file", notice.file},
                     {"highest", rate_text(notice.highest)},
                     {"default", rate_text(notice.fallback)}});
    }
    return {};
}

}  // namespace klipsa
