/*
 * Checks parse_command_line with a table of argument lists, each paired with the complete result
 * it should give. The small builder functions take a command_line by value, set one field and hand
 * it back, so a row's expectation is written as nested calls and the fields it leaves out keep
 * their defaults. One parameterized test compares the result field by field, so a row also proves
 * that nothing it leaves out was set. The rows share no state and can run in any order.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace klipsa;

namespace {

// The arguments start at the first real one, without the program's name. The row's name ends up in
// the test's name, so it has to be unique and made of letters, digits and underscores, or
// GoogleTest rejects it.
struct parse_case {
    const char* name;
    std::vector<std::string> args;
    command_line expected;
};

// GoogleTest finds this through the type's namespace, so it has to stay beside parse_case; without
// it a failing row would be shown as raw bytes.
void PrintTo(const parse_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

command_line addresses(std::vector<std::string> list) {
    command_line line;
    line.addresses = std::move(list);
    return line;
}

// A failed parse still returns what was read ahead of the bad argument: `before` holds those
// addresses, and whatever comes later in the arguments must be missing from the result.
command_line error(const char* text, std::vector<std::string> before = {}) {
    command_line line = addresses(std::move(before));
    line.error = text;
    return line;
}

// The pointer to member picks the flag, so one function serves them all, and nested calls set
// several: with(with(x, &command_line::version), &command_line::help).
command_line with(command_line line, bool command_line::*flag) {
    line.*flag = true;
    return line;
}

command_line reading(command_line line, std::vector<std::string> files) {
    line.input_files = std::move(files);
    return line;
}

// The rate is the number of bytes per second after the suffix has been worked out, not the text as
// typed.
command_line limited(command_line line, uint64_t rate) {
    line.limit_rate = rate;
    return line;
}

command_line into(command_line line, const char* folder) {
    line.output_dir = folder;
    return line;
}

class ParseCommandLine : public testing::TestWithParam<parse_case> {};

// Comparing single fields instead of whole objects lets a failure name the field that differs. A
// field added to command_line needs its own line here, or no row will notice it.
TEST_P(ParseCommandLine, GivesAddressesFlagsAndError) {
    const parse_case& row = GetParam();
    const command_line got = parse_command_line(row.args);
    EXPECT_EQ(got.error, row.expected.error);
    EXPECT_EQ(got.addresses, row.expected.addresses);
    EXPECT_EQ(got.help, row.expected.help);
    EXPECT_EQ(got.version, row.expected.version);
    EXPECT_EQ(got.download, row.expected.download);
    EXPECT_EQ(got.convert, row.expected.convert);
    EXPECT_EQ(got.output_dir, row.expected.output_dir);
    EXPECT_EQ(got.input_files, row.expected.input_files);
    EXPECT_EQ(got.limit_rate, row.expected.limit_rate);
}

// A value given as a separate argument is taken as it stands, so "--output-dir", "-d" gives the
// folder "-d" and leaves download unset. Repeated folders and rates replace the earlier value,
// while input files add up in order. Suffixes count in powers of 1024: 500k is 512000 and 2M is
// 2097152, while 1000 stays 1000. The lambda at the end turns each row's name into the suffix of
// its test's name.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLine,
    testing::Values(
        parse_case{"nothing", {}, {}},
        parse_case{"addresses_in_order", {"http://b/1", "http://a/2", "http://b/1"},
                   addresses({"http://b/1", "http://a/2", "http://b/1"})},
        parse_case{"lone_dash_is_an_address", {"-", "http://a/"}, addresses({"-", "http://a/"})},
        parse_case{"empty_argument_is_an_address", {""}, addresses({""})},
        parse_case{"help", {"--help"}, with({}, &command_line::help)},
        parse_case{"short_help", {"-h"}, with({}, &command_line::help)},
        parse_case{"version", {"--version"}, with({}, &command_line::version)},
        parse_case{"options_among_addresses", {"http://a/", "--version", "http://b/", "-h"},
                   with(with(addresses({"http://a/", "http://b/"}), &command_line::version), &command_line::help)},
        parse_case{"double_dash_ends_the_options", {"--", "-h", "--version", "--", "-"},
                   addresses({"-h", "--version", "--", "-"})},
        parse_case{"double_dash_after_an_address", {"http://a/", "--", "-x"}, addresses({"http://a/", "-x"})},
        parse_case{"unknown_long_option", {"--bogus"}, error("unknown option --bogus")},
        parse_case{"unknown_short_option", {"-x"}, error("unknown option -x")},
        parse_case{"short_options_are_not_bundled", {"-hh"}, error("unknown option -hh")},
        parse_case{"unknown_option_named_without_its_value", {"--bogus=1"}, error("unknown option --bogus")},
        parse_case{"three_dashes", {"---"}, error("unknown option ---")},
        parse_case{"no_name_before_the_equals_sign", {"--=x"}, error("unknown option --=x")},
        parse_case{"no_abbreviations", {"--hel"}, error("unknown option --hel")},
        parse_case{"names_are_case_sensitive", {"--HELP"}, error("unknown option --HELP")},
        parse_case{"value_for_a_flag", {"--help=yes"}, error("option --help takes no value")},
        parse_case{"reading_stops_at_the_first_error", {"http://a/", "--bogus", "--help=1", "http://b/"},
                   error("unknown option --bogus", {"http://a/"})},
        parse_case{"error_even_after_help", {"--help", "-q"},
                   with(error("unknown option -q"), &command_line::help)},
        parse_case{"download_options", {"--download", "--output-dir", "/v", "--convert", "http://a/"},
                   with(with(into(addresses({"http://a/"}), "/v"), &command_line::download), &command_line::convert)},
        parse_case{"short_download", {"http://a/", "-d"}, with(addresses({"http://a/"}), &command_line::download)},
        parse_case{"attached_output_dir", {"--output-dir=/my videos"}, into({}, "/my videos")},
        parse_case{"equals_sign_in_the_folder", {"--output-dir=a=b"}, into({}, "a=b")},
        parse_case{"folder_beginning_with_a_dash", {"--output-dir", "-d", "http://a/"},
                   into(addresses({"http://a/"}), "-d")},
        parse_case{"the_last_folder_counts", {"--output-dir=a", "--output-dir", "b"}, into({}, "b")},
        parse_case{"output_dir_at_the_end", {"http://a/", "--output-dir"},
                   error("option --output-dir needs a folder", {"http://a/"})},
        parse_case{"empty_attached_folder", {"--output-dir="}, error("option --output-dir needs a folder")},
        parse_case{"value_for_download", {"--download=yes"}, error("option --download takes no value")},
        parse_case{"no_short_output_dir", {"-o", "v"}, error("unknown option -o")},
        parse_case{"input_files_in_order", {"-i", "a.txt", "http://a/", "--input-file", "-", "--input-file=b c"},
                   reading(addresses({"http://a/"}), {"a.txt", "-", "b c"})},
        parse_case{"input_file_beginning_with_a_dash", {"-i", "-d"}, reading({}, {"-d"})},
        parse_case{"input_file_at_the_end", {"http://a/", "-i"}, error("option -i needs a file", {"http://a/"})},
        parse_case{"empty_attached_input_file", {"--input-file="}, error("option --input-file needs a file")},
        parse_case{"input_file_after_the_double_dash_is_an_address", {"--", "-i", "x"}, addresses({"-i", "x"})},
        parse_case{"limit_rate_in_kib", {"--limit-rate", "500k", "http://a/"}, limited(addresses({"http://a/"}), 500 * 1024)},
        parse_case{"attached_limit_rate_in_mib", {"--limit-rate=2M"}, limited({}, 2 << 20)},
        parse_case{"limit_rate_in_bytes", {"--limit-rate=1000"}, limited({}, 1000)},
        parse_case{"no_limit", {"--limit-rate", "0"}, limited({}, 0)},
        parse_case{"the_last_rate_counts", {"--limit-rate=1k", "--limit-rate", "3k"}, limited({}, 3 * 1024)},
        parse_case{"limit_rate_at_the_end", {"http://a/", "--limit-rate"},
                   error("option --limit-rate needs a rate", {"http://a/"})},
        parse_case{"empty_rate", {"--limit-rate="}, error("option --limit-rate needs a rate")},
        parse_case{"bad_rate", {"--limit-rate", "fast"},
                   error("invalid rate \"fast\" for --limit-rate (bytes per second such as 500k or 2M, 0 for no limit)")},
        parse_case{"rate_beyond_the_highest", {"--limit-rate=5000M"},
                   error("invalid rate \"5000M\" for --limit-rate (bytes per second such as 500k or 2M, 0 for no limit)")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
