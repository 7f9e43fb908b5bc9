/*
 * Turns a failure value into one line of text. failure_words() sorts the kinds into groups and
 * hands the resolver, page, transfer and converter groups to a helper each, while file faults are
 * worded in place. Each helper switches on the same kind again, and its default arm words what it
 * does not list. A new kind therefore needs a case in failure_words() and, when a helper words it,
 * one there too.
 */
#include "failure/failure.h"

#include "system/system_error_text.h"
#include "text/translation.h"

namespace klipsa {
namespace {

// Looks the template up in the translation itself, so callers pass the plain English text. The
// reason is handed over each time, even for a template such as "%(program)s was stopped" that has
// no place for it.
std::string program_words(const char* templ, const failure_value& why) {
    return fill(_(templ), {{"program", why.detail}, {"reason", error_text(why.error)}});
}

std::string resolver_words(const failure_value& why) {
    switch (why.what) {
    case failure_kind::youtube_data_line:
        return _("YouTube: data line not found");
    case failure_kind::youtube_code:
        return _("YouTube: verification code not found");
    case failure_kind::youtube_title_line:
        return _("YouTube: title line not found");
    case failure_kind::youtube_title:
        return _("YouTube: title not found");
    case failure_kind::other_site_link:
        return _("Other site: data line not found");
    case failure_kind::other_site_title_line:
        return _("Other site: title line not found");
    case failure_kind::not_downloadable:
        // The status and the reason phrase are appended to the translated words: code 404 with
        // detail "Not Found" ends in "404 Not Found".
        return _("Video file not downloadable: ") + std::to_string(why.code) + " " + why.detail;
    default:
        return "Unknown error while resolving the address";
    }
}

std::string page_media_words(const failure_value& why) {
    switch (why.what) {
    case failure_kind::page_without_media:
        return _("No video on this page: it may be built by a script, or protected");
    case failure_kind::page_status:
        // Status and phrase share one place in the template, so 403 with "Forbidden" reads "The
        // page answered HTTP 403 Forbidden".
        return fill(_("The page answered HTTP %(status)s"), {{"status", std::to_string(why.code) + " " + why.detail}});
    case failure_kind::media_link_status:
        return fill(_("The video link of the page answered HTTP %(status)s"),
                    {{"status", std::to_string(why.code) + " " + why.detail}});
    case failure_kind::media_link_not_media:
        return _("The video link of the page leads to a web page, not to a video");
    case failure_kind::tls_failure:
        // The constructor of failure_value takes no host, so whoever makes this kind must set
        // `host` afterwards or the name stays blank here. The same holds for the two redirect
        // kinds below.
        return fill(_("TLS failure with %(host)s: %(reason)s"), {{"host", why.host}, {"reason", why.detail}});
    case failure_kind::redirect_refused:
        return fill(_("Refused the redirect from %(host)s to %(address)s: https is never left for http"),
                    {{"host", why.host}, {"address", why.detail}});
    case failure_kind::too_many_redirects:
        return fill(_("Too many redirects from %(host)s"), {{"host", why.host}});
    case failure_kind::not_web_address:
        return fill(_("Not a web address: %(address)s"), {{"address", why.detail}});
    // stream_not_supported arrives here, as it has no case of its own: detail "HLS" gives "HLS
    // streams cannot be downloaded yet".
    default:
        return fill(_("%(kind)s streams cannot be downloaded yet"), {{"kind", why.detail}});
    }
}

std::string converter_words(const failure_value& why) {
    switch (why.what) {
    case failure_kind::converter_not_prepared:
        return _("Cannot prepare the converter");
    case failure_kind::converter_command_empty:
        return _("The converter command is empty");
    case failure_kind::converter_pipe:
        // A failed pipe is told by its errno alone; no program is named.
        return fill(_("Cannot make a pipe: %(reason)s"), {{"reason", error_text(why.error)}});
    case failure_kind::converter_not_started:
        return program_words("Cannot start %(program)s: %(reason)s", why);
    case failure_kind::converter_not_waited_for:
        return program_words("Cannot wait for %(program)s: %(reason)s", why);
    case failure_kind::converter_stopped:
        return program_words("%(program)s was stopped", why);
    // An exit code and a signal both travel in `code`, so just the kind tells whether 9 means
    // "ended with exit code 9" or "ended by signal 9".
    case failure_kind::converter_exit_code:
        return fill(_("%(program)s ended with exit code %(code)s"),
                    {{"program", why.detail}, {"code", std::to_string(why.code)}});
    case failure_kind::converter_signal:
        return fill(_("%(program)s was ended by signal %(signal)s"),
                    {{"program", why.detail}, {"signal", std::to_string(why.code)}});
    // Serves no_converted_file, and also a kind that failure_words() does not list, since its own
    // default leads here.
    default:
        return fill(_("No converted file %(file)s"), {{"file", why.detail}});
    }
}

std::string transfer_words(const failure_value& why) {
    switch (why.what) {
    case failure_kind::stopped:
        return _("Download stopped");
    case failure_kind::http_status:
        return fill(_("HTTP error %(status)s"), {{"status", std::to_string(why.code)}});
    case failure_kind::unexpected_status:
        return fill(_("Unexpected HTTP status %(status)s"), {{"status", std::to_string(why.code)}});
    case failure_kind::missing_length:
        return _("The answer has no valid Content-Length");
    case failure_kind::length_too_large:
        // `total` carries the announced length here, not a count of received bytes, and `got` is
        // not used.
        return fill(_("The server announced %(length)s bytes, more than a file here can hold"),
                    {{"length", std::to_string(why.total)}});
    case failure_kind::invalid_head:
        return _("The server's answer has an invalid head");
    case failure_kind::header_too_long:
        return _("The server's answer has a header line too long");
    case failure_kind::cut_short:
        return fill(_("Body cut short: %(got)s of %(total)s bytes"),
                    {{"got", std::to_string(why.got)}, {"total", std::to_string(why.total)}});
    case failure_kind::changed_file:
        return _("The file keeps changing on the server");
    case failure_kind::write_failed:
        // The errno is taken from `error`; `code` is kept for HTTP statuses, libcurl codes, exit
        // codes and signals.
        return fill(_("Cannot write %(file)s: %(reason)s"), {{"file", why.detail}, {"reason", error_text(why.error)}});
    case failure_kind::rename_failed:
        return fill(_("Cannot rename the download to %(file)s: %(reason)s"),
                    {{"file", why.detail}, {"reason", error_text(why.error)}});
    default:
        // libcurl's own words for connect, host and other network faults.
        return why.detail;
    }
}

}  // namespace

// The constructor of failed_step calls this, so the text of what() is fixed when the exception is
// made, in the language in use at that moment.
std::string failure_words(const failure_value& why) {
    switch (why.what) {
    case failure_kind::none:
        return "";
    // `detail` already holds finished words for these two kinds, so it passes through without a
    // template or a translation.
    case failure_kind::described:
    case failure_kind::exchange:
        return why.detail;
    case failure_kind::stopped:
    case failure_kind::connect:
    case failure_kind::host:
    case failure_kind::network:
    case failure_kind::http_status:
    case failure_kind::unexpected_status:
    case failure_kind::missing_length:
    case failure_kind::length_too_large:
    case failure_kind::invalid_head:
    case failure_kind::header_too_long:
    case failure_kind::cut_short:
    case failure_kind::changed_file:
    case failure_kind::write_failed:
    case failure_kind::rename_failed:
        return transfer_words(why);
    case failure_kind::cannot_create:
        // The system's reason is joined on after the translated sentence instead of having a place
        // in it, giving for example "Cannot create a.mp4: " and then the text for the errno.
        return fill(_("Cannot create %(file)s"), {{"file", why.detail}}) + ": " + error_text(why.error);
    case failure_kind::cannot_write:
        return fill(_("Cannot write %(file)s"), {{"file", why.detail}}) + ": " + error_text(why.error);
    case failure_kind::folder_not_writable:
        return fill(_("Cannot write to %(folder)s: %(reason)s"),
                    {{"folder", why.detail}, {"reason", error_text(why.error)}});
    case failure_kind::youtube_data_line:
    case failure_kind::youtube_code:
    case failure_kind::youtube_title_line:
    case failure_kind::youtube_title:
    case failure_kind::other_site_link:
    case failure_kind::other_site_title_line:
    case failure_kind::not_downloadable:
    // Has no case in resolver_words(); its default arm supplies the sentence.
    case failure_kind::unknown_resolver_error:
        return resolver_words(why);
    case failure_kind::page_without_media:
    case failure_kind::page_status:
    case failure_kind::media_link_status:
    case failure_kind::media_link_not_media:
    case failure_kind::tls_failure:
    case failure_kind::redirect_refused:
    case failure_kind::too_many_redirects:
    case failure_kind::not_web_address:
    case failure_kind::stream_not_supported:
        return page_media_words(why);
    // Takes the nine converter kinds. A kind added to the enum without a case above would also end
    // here and be worded as a missing converted file.
    default:
        return converter_words(why);
    }
}

}  // namespace klipsa
