/*
 * Words a failure more plainly than failure_words() does. failure_reason() merges related kinds
 * into one sentence and sends server, file and connection faults to helpers, which choose by the
 * HTTP status, the errno or the libcurl code in the value. Where there is no plainer sentence, the
 * result of failure_words() is used, so a kind without a case here still gets its text.
 */
#include "failure/failure_reason.h"

#include "system/system_error_text.h"
#include "text/translation.h"

#include <curl/curl.h>

#include <cerrno>

namespace klipsa {
namespace {

// The standard reason phrases, so the sentence does not carry a server's own text.
const char* reason_phrase(long status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        // Null means that no phrase is known, and the caller must test for it before building a
        // string.
        return nullptr;
    }
}

std::string server_answered(long status) {
    const char* phrase = reason_phrase(status);
    // 404 becomes "404 Not Found", while a status outside the table, such as 418, stays "418"
    // without a trailing blank.
    const std::string answer = std::to_string(status) + (phrase ? std::string(" ") + phrase : std::string());
    return fill(_("The server answered %(status)s"), {{"status", answer}});
}

// A full disk is told in our own words; other faults of a file in the system's.
std::string file_reason(const failure_value& why) {
    // A value whose `error` is 0 matches none of these cases and keeps the words of
    // failure_words().
    switch (why.error) {
    case ENOSPC:
        return _("No space left on device");
    case EDQUOT:
        return _("The disk quota is used up");
    case EROFS:
        return _("The download folder is read-only");
    default:
        return failure_words(why);
    }
}

std::string connection_reason(const failure_value& why) {
    // Each sentence below names the server, so without a host the fuller words of failure_words()
    // are used instead.
    if (why.host.empty())
        return failure_words(why);
    const char* templ = nullptr;
    // The libcurl code decides here, not the kind, so an exchange failure that could not resolve
    // its host reads the same as a transfer failure of kind host.
    switch (why.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        templ = _("Could not reach %(host)s: host not found");
        break;
    case CURLE_COULDNT_CONNECT:
        templ = _("Could not reach %(host)s: no connection");
        break;
    case CURLE_OPERATION_TIMEDOUT:
        templ = _("%(host)s did not answer in time");
        break;
    default:
        templ = _("The connection to %(host)s broke off");
    }
    return fill(templ, {{"host", why.host}});
}

}  // namespace

std::string failure_reason(const failure_value& why) {
    switch (why.what) {
    // Whether the data line or the code was missing matters to the log alone; both leave the user
    // without a link.
    case failure_kind::youtube_data_line:
    case failure_kind::youtube_code:
        return _("YouTube's page did not give the video's link");
    case failure_kind::youtube_title_line:
    case failure_kind::youtube_title:
        return _("YouTube's page did not give the video's title");
    case failure_kind::other_site_link:
        return _("The link resolver did not know this page");
    case failure_kind::other_site_title_line:
        return _("The page has no title");
    case failure_kind::unknown_resolver_error:
        return _("The address could not be resolved");
    case failure_kind::not_downloadable:
    case failure_kind::http_status:
        // Just the status is passed on: the reason phrase that not_downloadable keeps in `detail`
        // is replaced by the one from the table.
        return server_answered(why.code);
    case failure_kind::unexpected_status:
        return fill(_("The server answered with the unexpected status %(status)s"),
                    {{"status", std::to_string(why.code)}});
    case failure_kind::missing_length:
        return _("The server did not tell the file's length");
    case failure_kind::cut_short:
        return _("The server ended the file early");
    case failure_kind::exchange:
        // Exchange covers both the HTTP client and the address parser. A code other than CURLE_OK
        // shows that the client failed; otherwise `detail` holds the words to show.
        return why.code != CURLE_OK ? connection_reason(why) : failure_words(why);
    case failure_kind::connect:
    case failure_kind::host:
    case failure_kind::network:
        return connection_reason(why);
    case failure_kind::converter_exit_code:
    case failure_kind::converter_signal:
        // The program's own words tell more than its exit code.
        if (!why.said.empty())
            return fill(_("%(program)s: %(message)s"), {{"program", why.detail}, {"message", why.said}});
        // Without a last line from the program, the exit code or signal is all there is to tell.
        return failure_words(why);
    // A described failure may carry an errno too, so a full disk found by another layer gets the
    // same sentence as one met here.
    case failure_kind::described:
    case failure_kind::cannot_create:
    case failure_kind::cannot_write:
    case failure_kind::folder_not_writable:
    case failure_kind::write_failed:
    case failure_kind::rename_failed:
        return file_reason(why);
    default:
        return failure_words(why);
    }
}

}  // namespace klipsa
