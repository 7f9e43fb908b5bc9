/*
 * Compares the text from failure_text with one exact sentence per row, from the empty value, which
 * must give an empty text, to failures that bring a number, a path or a complete message along.
 */
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

using namespace klipsa;

namespace {

struct words_case {
    const char* name;
    // Filled by position: the kind, one number, a detail text and two byte counts.
    failure_value failed;
    std::string words;
};
void PrintTo(const words_case& row, std::ostream* out) { *out << row.name; }

class FailureText : public testing::TestWithParam<words_case> {};

TEST_P(FailureText, WordsEachFailure) { EXPECT_EQ(failure_text(GetParam().failed), GetParam().words); }

// What becomes of the number depends on the kind. 404 is printed as it is, ENOSPC is turned into
// the system's error text after the path, and the 7 of the connect row does not appear, because
// its detail already is the whole sentence. For cut_short the two counts, 100 and 5000, are
// printed in that order.
INSTANTIATE_TEST_SUITE_P(
    Tables, FailureText,
    testing::Values(
        words_case{"none", {}, ""},
        words_case{"stopped", {failure_kind::stopped}, "Download stopped"},
        words_case{"http_status", {failure_kind::http_status, 404}, "HTTP error 404"},
        words_case{"unexpected_status", {failure_kind::unexpected_status, 304}, "Unexpected HTTP status 304"},
        words_case{"missing_length", {failure_kind::missing_length}, "The answer has no valid Content-Length"},
        words_case{"cut_short", {failure_kind::cut_short, 0, {}, 100, 5000}, "Body cut short: 100 of 5000 bytes"},
        words_case{"changed_file", {failure_kind::changed_file}, "The file keeps changing on the server"},
        words_case{"write", {failure_kind::write, ENOSPC, "/videos/a.flv.part"},
                   "Cannot write /videos/a.flv.part: No space left on device"},
        words_case{"rename", {failure_kind::rename, EACCES, "/videos/a.flv"},
                   "Cannot rename the download to /videos/a.flv: Permission denied"},
        words_case{"connect_in_its_own_words", {failure_kind::connect, 7, "Failed to connect to 127.0.0.1 port 9"},
                   "Failed to connect to 127.0.0.1 port 9"},
        words_case{"host", {failure_kind::host, 6, "Could not resolve host: nowhere"}, "Could not resolve host: nowhere"},
        words_case{"other", {failure_kind::other, 0, "cannot create an HTTP client handle"},
                   "cannot create an HTTP client handle"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
