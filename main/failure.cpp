/*
 * Words a failure for the user by its kind. Fixed sentences come straight from the translation;
 * the others are templates whose named places fill() sets from the value's fields, with numbers as
 * decimal text. A failure of kind none gives an empty string.
 */
#include "failure.h"

#include "system_error_text.h"
#include "translation.h"

namespace klipsa {

std::string failure_text(const failure_value& failed) {
    switch (failed.what) {
    case failure_kind::none:
        return {};
    case failure_kind::stopped:
        return _("Download stopped");
    case failure_kind::http_status:
        return fill(_("HTTP error %(status)s"), {{"status", std::to_string(failed.code)}});
    case failure_kind::unexpected_status:
        return fill(_("Unexpected HTTP status %(status)s"), {{"status", std::to_string(failed.code)}});
    case failure_kind::missing_length:
        return _("The answer has no valid Content-Length");
    case failure_kind::cut_short:
        return fill(_("Body cut short: %(got)s of %(total)s bytes"),
                    {{"got", std::to_string(failed.got)}, {"total", std::to_string(failed.total)}});
    case failure_kind::changed_file:
        return _("The file keeps changing on the server");
    case failure_kind::write:
        // For a file fault `code` holds the errno, kept as a long, so it is narrowed to the int
        // that an errno is before it is looked up.
        return fill(_("Cannot write %(file)s: %(reason)s"),
                    {{"file", failed.detail}, {"reason", error_text(static_cast<int>(failed.code))}});
    case failure_kind::rename:
        return fill(_("Cannot rename the download to %(file)s: %(reason)s"),
                    {{"file", failed.detail}, {"reason", error_text(static_cast<int>(failed.code))}});
    // These kinds have no template: they leave the switch, and `detail` is returned as it stands.
    case failure_kind::connect:
    case failure_kind::host:
    case failure_kind::network:
    case failure_kind::other:
        break;
    }
    return failed.detail;
}

}  // namespace klipsa
