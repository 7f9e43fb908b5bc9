/*
 * Writes the outcome of one address as a single JSON object for scripts. json_report decides from
 * the video_end which keys the object gets and takes their values from the facts the pipeline
 * gathered. A key that does not apply is left out rather than written as null, so a reader has to
 * test for its presence. failure_kind_name supplies the fixed word for a failure, while the words
 * beside it are meant for people.
 */
#include "json_report.h"

#include "files/file_names.h"

#include <nlohmann/json.hpp>

namespace klipsa {

// The result is a string literal: it stays valid for the whole run and the caller frees nothing.
const char* failure_kind_name(failure_kind kind) {
    // Without a default label a compiler that warns about unhandled enumerators can point out a
    // new kind; the return after the switch answers for a value that is none of them.
    switch (kind) {
    case failure_kind::none:
        return "none";
    case failure_kind::described:
        return "described";
    case failure_kind::youtube_data_line:
        return "youtube_data_line";
    case failure_kind::youtube_code:
        return "youtube_code";
    case failure_kind::youtube_title_line:
        return "youtube_title_line";
    case failure_kind::youtube_title:
        return "youtube_title";
    case failure_kind::other_site_link:
        return "other_site_link";
    case failure_kind::other_site_title_line:
        return "other_site_title_line";
    case failure_kind::not_downloadable:
        return "not_downloadable";
    case failure_kind::exchange:
        return "exchange";
    case failure_kind::unknown_resolver_error:
        return "unknown_resolver_error";
    case failure_kind::page_without_media:
        return "page_without_media";
    case failure_kind::page_status:
        return "page_status";
    case failure_kind::media_link_status:
        return "media_link_status";
    case failure_kind::media_link_not_media:
        return "media_link_not_media";
    case failure_kind::tls_failure:
        return "tls_failure";
    case failure_kind::redirect_refused:
        return "redirect_refused";
    case failure_kind::too_many_redirects:
        return "too_many_redirects";
    case failure_kind::not_web_address:
        return "not_web_address";
    case failure_kind::stream_not_supported:
        return "stream_not_supported";
    case failure_kind::cannot_create:
        return "cannot_create";
    case failure_kind::folder_not_writable:
        return "folder_not_writable";
    case failure_kind::cannot_write:
        return "cannot_write";
    case failure_kind::stopped:
        return "stopped";
    case failure_kind::connect:
        return "connect";
    case failure_kind::host:
        return "host";
    case failure_kind::network:
        return "network";
    case failure_kind::http_status:
        return "http_status";
    case failure_kind::unexpected_status:
        return "unexpected_status";
    case failure_kind::missing_length:
        return "missing_length";
    case failure_kind::length_too_large:
        return "length_too_large";
    case failure_kind::invalid_head:
        return "invalid_head";
    case failure_kind::header_too_long:
        return "header_too_long";
    case failure_kind::cut_short:
        return "cut_short";
    case failure_kind::changed_file:
        return "changed_file";
    case failure_kind::write_failed:
        return "write_failed";
    case failure_kind::rename_failed:
        return "rename_failed";
    case failure_kind::converter_not_prepared:
        return "converter_not_prepared";
    case failure_kind::converter_command_empty:
        return "converter_command_empty";
    case failure_kind::converter_pipe:
        return "converter_pipe";
    case failure_kind::converter_not_started:
        return "converter_not_started";
    case failure_kind::converter_not_waited_for:
        return "converter_not_waited_for";
    case failure_kind::converter_stopped:
        return "converter_stopped";
    case failure_kind::converter_exit_code:
        return "converter_exit_code";
    case failure_kind::converter_signal:
        return "converter_signal";
    case failure_kind::no_converted_file:
        return "no_converted_file";
    }
    return "unknown";
}

std::string json_report(video_end end, const video_facts& facts) {
    // ordered_json keeps the keys in the order they are added; the library's plain json type would
    // sort them by name.
    nlohmann::ordered_json report;
    report["address"] = facts.url;
    // A stop can come before or after the address was resolved, and the end value is the same for
    // both. An empty link tells the first case, in which link, title and file_name are left out.
    const bool resolved = end != video_end::unresolved && !(end == video_end::stopped && facts.record.link.empty());
    if (resolved) {
        report["link"] = facts.record.link;
        report["title"] = facts.record.title;
        report["file_name"] = facts.name.empty() ? flat_file_name(facts.record.filename) : facts.name;
    }
    if (video_saved(end))
        report["file"] = facts.path;
    if (facts.already_there)
        report["already_downloaded"] = true;
    // A failed conversion leaves this key out and is told by "failure" instead.
    if (end == video_end::converted)
        report["converted"] = facts.converted;
    failure_value why = facts.why;
    // A stop may reach this point without a reason of its own; it then gets the kind "stopped",
    // while a reason already recorded is kept.
    if (end == video_end::stopped && !why)
        why = failure_value(failure_kind::stopped);
    // A stop counts as a failure here, so a script needs to look for one key only.
    const bool failed = end == video_end::unresolved || end == video_end::not_fetched ||
                        end == video_end::conversion_failed || end == video_end::stopped;
    // Each inner pair begins with a string, which makes the library build an object from the
    // braces and not an array.
    if (failed)
        report["failure"] = {{"kind", failure_kind_name(why.what)}, {"words", failure_words(why)}};
    // An indent of -1 puts the object on one line, and a line break inside a title is escaped, so
    // one line stays one object. The library's default error handler would throw on a byte that is
    // no UTF-8 and lose the whole report.
    return report.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace klipsa
