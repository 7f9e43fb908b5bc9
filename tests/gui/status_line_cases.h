/*
 * Supplies a table of failures, each paired with the step it is reported at and the exact sentence
 * expected for it in English and in German. A test parameterised over the table hands a row's step
 * and failure to the view and compares the line with the row's sentence. Rows whose sentence names
 * a host are built by from_host; the others are written out in braces. The table is built anew at
 * each call, so its users share no state.
 */
#pragma once

#include "video_pipeline.h"

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace gui_testing {

// What the line under the bar says at the end of one step, in both languages.
struct status_line_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores: "connect" gives
    // Kinds/StatusLineAfter.TellsWhyTheStepFailed/connect.
    const char* name;
    klipsa::video_step step;
    // The braces in the table fill this by position: the kind, an errno value, a number whose
    // meaning depends on the kind (HTTP status, libcurl code or exit code), a text, then two byte
    // counts. Zero stands where a number does not apply, so a new row must keep the places.
    klipsa::failure_value why;
    // Compared as a whole and not as a pattern, so a change of wording in the program has to be
    // made here too.
    const char* english;
    // Equal to the English in exchange_of_a_bad_address and described_without_errno, because there
    // the sentence is the failure's own text, shown as it came.
    const char* german;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row.
// It is inline so that several sources can include the header.
inline void PrintTo(const status_line_case& row, std::ostream* out) { *out << row.name; }

inline klipsa::failure_value from_host(klipsa::failure_kind what, long code, const char* host) {
    // The text is a marker that no expected sentence contains, so a row fails if the line falls
    // back to the raw text instead of wording the code and host itself.
    klipsa::failure_value why{what, 0, code, "libcurl's own words"};
    why.host = host;
    return why;
}

// Every failure kind the window can meet, at the step where it meets it.
inline std::vector<status_line_case> status_line_cases() {
    using k = klipsa::failure_kind;
    using s = klipsa::video_step;
    // Several rows exist for what they share or differ in. ENOSPC gives one sentence for both
    // cannot_create and write_failed, so the errno decides there, not the kind. For network, code
    // 56 reads as broken off but 28 as a timeout. Status 503 carries no text and still gets its
    // standard phrase, while 599 has none and shows the bare number. 9223372036854775808 is 2^63,
    // one more than a signed 64-bit size can hold.
    return {
        {"not_downloadable", s::unresolved, {k::not_downloadable, 0, 404, "Not Found"},
         "The server answered 404 Not Found", "Der Server antwortete 404 Not Found"},
        {"youtube_data_line", s::unresolved, {k::youtube_data_line}, "YouTube's page did not give the video's link",
         "Die YouTube-Seite nannte keinen Link zum Video"},
        {"youtube_code", s::unresolved, {k::youtube_code}, "YouTube's page did not give the video's link",
         "Die YouTube-Seite nannte keinen Link zum Video"},
        {"youtube_title_line", s::unresolved, {k::youtube_title_line}, "YouTube's page did not give the video's title",
         "Die YouTube-Seite nannte keinen Titel des Videos"},
        {"youtube_title", s::unresolved, {k::youtube_title}, "YouTube's page did not give the video's title",
         "Die YouTube-Seite nannte keinen Titel des Videos"},
        {"other_site_link", s::unresolved, {k::other_site_link}, "The link resolver did not know this page",
         "Der Link-Dienst kannte diese Seite nicht"},
        {"other_site_title_line", s::unresolved, {k::other_site_title_line}, "The page has no title",
         "Die Seite hat keinen Titel"},
        {"unknown_resolver_error", s::unresolved, {k::unknown_resolver_error}, "The address could not be resolved",
         "Die Adresse konnte nicht aufgelöst werden"},
        {"exchange_host_not_found", s::unresolved, from_host(k::exchange, 6, "www.youtube.com"),
         "Could not reach www.youtube.com: host not found", "www.youtube.com nicht erreichbar: Rechner nicht gefunden"},
        {"exchange_refused", s::unresolved, from_host(k::exchange, 7, "127.0.0.1"),
         "Could not reach 127.0.0.1: no connection", "127.0.0.1 nicht erreichbar: keine Verbindung"},
        {"exchange_timed_out", s::unresolved, from_host(k::exchange, 28, "www.youtube.com"),
         "www.youtube.com did not answer in time", "www.youtube.com hat nicht rechtzeitig geantwortet"},
        {"exchange_of_a_bad_address", s::unresolved, {k::exchange, 0, 0, "No host in the address"},
         "No host in the address", "No host in the address"},
        {"cannot_create_on_a_full_disk", s::not_created, {k::cannot_create, ENOSPC, 0, "/v/Trailer.flv"},
         "No space left on device", "Kein Platz mehr auf dem Gerät"},
        {"cannot_write_over_quota", s::not_created, {k::cannot_write, EDQUOT, 0, "/v/Trailer.flv"},
         "The disk quota is used up", "Das Speicherkontingent ist aufgebraucht"},
        {"described_read_only", s::not_created, {k::described, EROFS, 0, "/v/Trailer.flv.part: Read-only file system"},
         "The download folder is read-only", "Der Download-Ordner ist schreibgeschützt"},
        {"described_without_errno", s::not_created, {k::described, 0, 0, "/v/Trailer.flv is being downloaded already"},
         "/v/Trailer.flv is being downloaded already", "/v/Trailer.flv is being downloaded already"},
        {"connect", s::download_failed, from_host(k::connect, 7, "v1.example.com"),
         "Could not reach v1.example.com: no connection", "v1.example.com nicht erreichbar: keine Verbindung"},
        {"host", s::download_failed, from_host(k::host, 6, "v1.example.com"),
         "Could not reach v1.example.com: host not found", "v1.example.com nicht erreichbar: Rechner nicht gefunden"},
        {"network", s::download_failed, from_host(k::network, 56, "v1.example.com"),
         "The connection to v1.example.com broke off", "Die Verbindung zu v1.example.com brach ab"},
        {"network_timed_out", s::download_failed, from_host(k::network, 28, "v1.example.com"),
         "v1.example.com did not answer in time", "v1.example.com hat nicht rechtzeitig geantwortet"},
        {"http_status", s::download_failed, {k::http_status, 0, 503}, "The server answered 503 Service Unavailable",
         "Der Server antwortete 503 Service Unavailable"},
        {"http_status_without_a_standard_phrase", s::download_failed, {k::http_status, 0, 599},
         "The server answered 599", "Der Server antwortete 599"},
        {"unexpected_status", s::download_failed, {k::unexpected_status, 0, 304},
         "The server answered with the unexpected status 304",
         "Der Server antwortete mit dem unerwarteten Status 304"},
        {"missing_length", s::download_failed, {k::missing_length}, "The server did not tell the file's length",
         "Der Server nannte die Länge der Datei nicht"},
        {"cut_short", s::download_failed, {k::cut_short, 0, 0, {}, 100, 5000}, "The server ended the file early",
         "Der Server beendete die Datei vorzeitig"},
        {"changed_file", s::download_failed, {k::changed_file}, "The file keeps changing on the server",
         "Die Datei ändert sich auf dem Server immer wieder"},
        {"write_failed_on_a_full_disk", s::download_failed, {k::write_failed, ENOSPC, 0, "/v/Trailer.flv.part"},
         "No space left on device", "Kein Platz mehr auf dem Gerät"},
        {"rename_failed_read_only", s::download_failed, {k::rename_failed, EROFS, 0, "/v/Trailer.flv"},
         "The download folder is read-only", "Der Download-Ordner ist schreibgeschützt"},
        {"length_too_large", s::download_failed, {k::length_too_large, 0, 0, {}, 0, 9223372036854775808u},
         "The server announced 9223372036854775808 bytes, more than a file here can hold",
         "Der Server kündigte 9223372036854775808 Bytes an, mehr als eine Datei hier fassen kann"},
        {"invalid_head", s::download_failed, {k::invalid_head}, "The server's answer has an invalid head",
         "Die Antwort des Servers hat einen ungültigen Kopf"},
        {"header_too_long", s::download_failed, {k::header_too_long},
         "The server's answer has a header line too long", "Die Antwort des Servers hat eine zu lange Kopfzeile"},
        {"folder_read_only", s::not_created, {k::folder_not_writable, EROFS, 0, "/v"},
         "The download folder is read-only", "Der Download-Ordner ist schreibgeschützt"},
        {"converter_command_empty", s::converter_not_started, {k::converter_command_empty},
         "The converter command is empty", "Der Konverterbefehl ist leer"},
        {"converter_exit_code", s::conversion_failed, {k::converter_exit_code, 0, 3, "ffmpeg"},
         "ffmpeg ended with exit code 3", "ffmpeg endete mit dem Rückgabewert 3"},
    };
}

}  // namespace gui_testing
