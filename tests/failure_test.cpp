/*
 * Checks the sentence that failure_words makes from a failure_value, first for a table of values
 * in English, then for one carried by the exception failed_step, and last in German. The table
 * compares complete strings, so a changed blank is noticed too. The German test changes the
 * directory, environment and locale of the whole process, and it undoes what would disturb other
 * tests before it compares anything.
 */
#include "failure/failure.h"
#include "text/translation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <ostream>
#include <string>

using namespace klipsa;

namespace {

struct words_case {
    // Also becomes the last part of the test's name, so it must be unique and may hold only
    // letters, digits and underscores.
    const char* name;
    // The rows fill it by position: the kind, an errno value, a code such as an HTTP status or
    // exit code, a detail text, and two byte counts. What a row leaves out keeps its default.
    failure_value why;
    const char* words;
};

void PrintTo(const words_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class FailureWords : public testing::TestWithParam<words_case> {};

TEST_P(FailureWords, AreTheLineThatTellsIt) { EXPECT_EQ(failure_words(GetParam().why), GetParam().words); }

using k = failure_kind;

// Where a kind reports a system error, the system's text for the errno follows the detail: EISDIR
// with /v/a.flv ends in "Is a directory". The described row carries ENOSPC as well, yet its text
// is used as it stands and the reason is not added twice. An empty HTTP reason leaves the blank
// after 503. The length 18446744073709551615 is the largest unsigned 64-bit number and would read
// -1 if it were printed as signed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureWords,
    testing::Values(
        words_case{"none", {}, ""},
        words_case{"described", {k::described, ENOSPC, 0, "a.flv.part: No space left on device"},
                   "a.flv.part: No space left on device"},
        words_case{"youtube_data_line", {k::youtube_data_line}, "YouTube: data line not found"},
        words_case{"youtube_code", {k::youtube_code}, "YouTube: verification code not found"},
        words_case{"youtube_title_line", {k::youtube_title_line}, "YouTube: title line not found"},
        words_case{"youtube_title", {k::youtube_title}, "YouTube: title not found"},
        words_case{"other_site_link", {k::other_site_link}, "Other site: data line not found"},
        words_case{"other_site_title_line", {k::other_site_title_line}, "Other site: title line not found"},
        words_case{"not_downloadable", {k::not_downloadable, 0, 404, "Not Found"},
                   "Video file not downloadable: 404 Not Found"},
        words_case{"not_downloadable_without_a_reason", {k::not_downloadable, 0, 503, ""},
                   "Video file not downloadable: 503 "},
        words_case{"exchange", {k::exchange, 0, 0, "Timed out talking to www.youtube.com"},
                   "Timed out talking to www.youtube.com"},
        words_case{"unknown_resolver_error", {k::unknown_resolver_error}, "Unknown error while resolving the address"},
        words_case{"cannot_create", {k::cannot_create, EISDIR, 0, "/v/a.flv"}, "Cannot create /v/a.flv: Is a directory"},
        words_case{"cannot_write", {k::cannot_write, EACCES, 0, "/v/a.flv"}, "Cannot write /v/a.flv: Permission denied"},
        words_case{"folder_not_writable", {k::folder_not_writable, EACCES, 0, "/v"},
                   "Cannot write to /v: Permission denied"},
        words_case{"length_too_large", {k::length_too_large, 0, 0, {}, 0, 18446744073709551615u},
                   "The server announced 18446744073709551615 bytes, more than a file here can hold"},
        words_case{"invalid_head", {k::invalid_head}, "The server's answer has an invalid head"},
        words_case{"header_too_long", {k::header_too_long}, "The server's answer has a header line too long"},
        words_case{"stopped", {k::stopped}, "Download stopped"},
        words_case{"http_status", {k::http_status, 0, 404}, "HTTP error 404"},
        words_case{"unexpected_status", {k::unexpected_status, 0, 304}, "Unexpected HTTP status 304"},
        words_case{"missing_length", {k::missing_length}, "The answer has no valid Content-Length"},
        words_case{"cut_short", {k::cut_short, 0, 0, {}, 100, 5000}, "Body cut short: 100 of 5000 bytes"},
        words_case{"changed_file", {k::changed_file}, "The file keeps changing on the server"},
        words_case{"write", {k::write_failed, ENOSPC, 0, "/videos/a.flv.part"},
                   "Cannot write /videos/a.flv.part: No space left on device"},
        words_case{"rename", {k::rename_failed, EACCES, 0, "/videos/a.flv"},
                   "Cannot rename the download to /videos/a.flv: Permission denied"},
        words_case{"connect_in_its_own_words", {k::connect, 0, 7, "Failed to connect to 127.0.0.1 port 9"},
                   "Failed to connect to 127.0.0.1 port 9"},
        words_case{"host", {k::host, 0, 6, "Could not resolve host: nowhere"}, "Could not resolve host: nowhere"},
        words_case{"converter_not_prepared", {k::converter_not_prepared}, "Cannot prepare the converter"},
        words_case{"converter_command_empty", {k::converter_command_empty}, "The converter command is empty"},
        words_case{"converter_pipe", {k::converter_pipe, EMFILE}, "Cannot make a pipe: Too many open files"},
        words_case{"converter_not_started", {k::converter_not_started, ENOENT, 0, "ffmpeg"},
                   "Cannot start ffmpeg: No such file or directory"},
        words_case{"converter_not_waited_for", {k::converter_not_waited_for, ECHILD, 0, "ffmpeg"},
                   "Cannot wait for ffmpeg: No child processes"},
        words_case{"converter_stopped", {k::converter_stopped, 0, 0, "sh"}, "sh was stopped"},
        words_case{"converter_exit_code", {k::converter_exit_code, 0, 3, "ffmpeg"}, "ffmpeg ended with exit code 3"},
        words_case{"converter_signal", {k::converter_signal, 0, 9, "ffmpeg"}, "ffmpeg was ended by signal 9"},
        words_case{"no_converted_file", {k::no_converted_file, 0, 0, "/v/a.mp3"}, "No converted file /v/a.mp3"},
        // A detail is put in as it stands: a placeholder in it is not filled again.
        words_case{"placeholder_in_the_program", {k::converter_exit_code, 0, 1, "%(code)s"},
                   "%(code)s ended with exit code 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// what() must return the same words as failure_words, while why keeps the kind and the code for
// callers that decide by them.
TEST(FailureWords, CarriedOutWithTheValue) {
    const failed_step failed({k::not_downloadable, 0, 404, "Not Found"});
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(failed.what(), "Video file not downloadable: 404 Not Found");
    EXPECT_EQ(failed.why.what, k::not_downloadable);
    EXPECT_EQ(failed.why.code, 404);
}

// The words are made when they are asked for, in the language of that moment.
TEST(FailureWords, InGermanFromTheCatalog) {
    // With a null buffer the C library allocates the result, so it is freed further down, after
    // the way back has been used.
    char* before = getcwd(nullptr, 0);
    // The directory and both variables have to be in place before setup_translation runs.
    ASSERT_EQ(chdir(KLIPSA_BIN_DIR), 0);
    // GNU gettext lets LANGUAGE choose the catalog only if the locale is not C, which is why both
    // variables are set.
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    setup_translation();
    // Both sentences are stored while German is active. The comparisons follow after the
    // restoring, so a mismatch does not leave the process in another language or directory.
    const std::string data_line = failure_words({k::youtube_data_line});
    const std::string exit_code = failure_words({k::converter_exit_code, 0, 3, "ffmpeg"});
    // The table above expects the system's error texts in English, and under a German locale
    // strerror could translate them.
    std::setlocale(LC_ALL, "C");
    unsetenv("LANGUAGE");
    ASSERT_EQ(chdir(before), 0);
    free(before);
    EXPECT_EQ(data_line, "YouTube: Datenzeile nicht gefunden");
    // The two escapes are the UTF-8 bytes of the umlaut. The literal is split there because a
    // hexadecimal escape takes in every hex digit that follows, and the next letter is a c.
    EXPECT_EQ(exit_code, "ffmpeg endete mit dem R\xc3\xbc" "ckgabewert 3");
}

}  // namespace
