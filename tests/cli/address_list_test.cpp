/*
 * Checks the command line's list reader: list_entries() splits a text at line breaks, and
 * read_address_list() appends a file's entries to a vector or returns false with the reason.
 */
#include "address_list.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

struct list_case {
    const char* name;
    std::string text;
    std::vector<std::string> entries;
};

void PrintTo(const list_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ListEntries : public testing::TestWithParam<list_case> {};

TEST_P(ListEntries, OneALineAsTheyStand) { EXPECT_EQ(list_entries(GetParam().text), GetParam().entries); }

// Entries lose just the line break: blanks, carriage returns and empty lines stay. "\n" gives one
// empty entry, and a last line counts without its break.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListEntries,
    testing::Values(list_case{"empty", "", {}},
                    list_case{"one_line", "http://a/\n", {"http://a/"}},
                    list_case{"last_line_without_a_line_break", "http://a/\nhttp://b/", {"http://a/", "http://b/"}},
                    list_case{"blank_line_is_an_entry", "http://a/\n\nhttp://b/\n", {"http://a/", "", "http://b/"}},
                    list_case{"only_a_line_break", "\n", {""}},
                    list_case{"carriage_return_and_blanks_stay", " http://a/ \r\n", {" http://a/ \r"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAddressList, AddsAfterWhatIsThere) {
    temp_dir folder;
    write_file(folder.file("list"), "http://b/\nhttp://c/");
    std::vector<std::string> addresses{"http://a/"};
    std::string problem;
    ASSERT_TRUE(read_address_list(folder.file("list"), addresses, problem)) << problem;
    EXPECT_EQ(addresses, (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));
}

TEST(ReadAddressList, TellsWhyAListCannotBeRead) {
    temp_dir folder;
    std::vector<std::string> addresses;
    std::string problem;
    EXPECT_FALSE(read_address_list(folder.file("missing"), addresses, problem));
    EXPECT_EQ(problem, "No such file or directory");
    EXPECT_FALSE(read_address_list(folder.path(), addresses, problem));
    EXPECT_EQ(problem, "Is a directory");
    // Both failing calls were given this vector, so its being empty shows that neither added
    // anything.
    EXPECT_TRUE(addresses.empty());
}

}  // namespace
