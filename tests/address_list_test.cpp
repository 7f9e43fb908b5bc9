/*
 * Checks how a list of addresses is read line by line under two rules: one hands out each line as
 * it stands, the other trims lines and skips blank ones and comments. The tests drain a list
 * through entries_of(), which gives the entries together with the problem text, so one call shows
 * both what was read and why reading ended. Tables cover the line rules and the paths that cannot
 * be read. Single tests cover the bounds on line length and list size, memory use on an endless
 * device, and the call that appends to a vector.
 */
#include "files/address_list.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <ostream>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

// Reads until next() says no, then takes problem(). next() returns false both at the end and on a
// failure, so the text is what tells them apart: empty means the list was read whole. The string
// is overwritten on each call, so a test can pass the same one again.
std::vector<std::string> entries_of(const std::string& path, list_rules rules, std::string& problem) {
    address_list list(path, rules);
    std::vector<std::string> entries;
    std::string entry;
    while (list.next(entry))
        entries.push_back(entry);
    problem = list.problem();
    return entries;
}

struct list_case {
    const char* name;
    std::string text;
    std::vector<std::string> every_line;      // the window's entries
    std::vector<std::string> addresses_only;  // the terminal's
};

void PrintTo(const list_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ListEntries : public testing::TestWithParam<list_case> {};

TEST_P(ListEntries, ByBothRules) {
    temp_dir folder;
    write_file(folder.file("list"), GetParam().text);
    std::string problem;
    EXPECT_EQ(entries_of(folder.file("list"), list_rules::every_line, problem), GetParam().every_line);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(entries_of(folder.file("list"), list_rules::addresses_only, problem), GetParam().addresses_only);
    EXPECT_EQ(problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListEntries,
    testing::Values(
        list_case{"empty", "", {}, {}}, list_case{"one_line", "http://a/\n", {"http://a/"}, {"http://a/"}},
        list_case{"last_line_without_a_line_break",
                  "http://a/\nhttp://b/",
                  {"http://a/", "http://b/"},
                  {"http://a/", "http://b/"}},
        list_case{"blank_line", "http://a/\n\nhttp://b/\n", {"http://a/", "", "http://b/"}, {"http://a/", "http://b/"}},
        list_case{"only_a_line_break", "\n", {""}, {}},
        list_case{"trailing_empty_line", "http://a/\n\n", {"http://a/", ""}, {"http://a/"}},
        list_case{"carriage_return_and_blanks", " http://a/ \r\n", {" http://a/ \r"}, {"http://a/"}},
        list_case{"crlf_list",
                  "http://a/\r\nhttp://b/\r\n\r\n",
                  {"http://a/\r", "http://b/\r", "\r"},
                  {"http://a/", "http://b/"}},
        list_case{"comments",
                  "# mine\nhttp://a/\n  #indented\n\t \r\nhttp://b/#part\n",
                  {"# mine", "http://a/", "  #indented", "\t \r", "http://b/#part"},
                  {"http://a/", "http://b/#part"}},
        list_case{"blanks_inside_stay", "http://a/ b\n", {"http://a/ b"}, {"http://a/ b"}},
        list_case{"a_line_as_long_as_allowed",
                  std::string(longest_list_line, 'x') + "\n",
                  {std::string(longest_list_line, 'x')},
                  {std::string(longest_list_line, 'x')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressList, ALineTooLongEndsTheListWithItsNumber) {
    temp_dir folder;
    // With `last` the line of 65537 bytes ends the file without a line break; without it a good
    // address follows, which must not be handed out. Either way the entry before the long line is
    // still delivered.
    for (const bool last : {false, true}) {
        write_file(folder.file("list"),
                   "http://a/\n" + std::string(longest_list_line + 1, 'x') + (last ? "" : "\nhttp://b/\n"));
        for (const list_rules rules : {list_rules::every_line, list_rules::addresses_only}) {
            std::string problem;
            EXPECT_EQ(entries_of(folder.file("list"), rules, problem), std::vector<std::string>{"http://a/"});
            EXPECT_EQ(problem, "line 2 is longer than 65536 bytes");
        }
    }
}

// The terminal keeps the whole list before it fetches; the window reads as it goes.
TEST(AddressList, TheTerminalRefusesAListPastItsBound) {
    temp_dir folder;
    const std::string line = "# a comment line of sixty-four bytes, all of them to be skipped\n";
    std::string text;
    // Stops one line past the bound: 262144 lines of 64 bytes make exactly 16777216, which still
    // passes `<=`, so one more goes in. Skipped comments thus count towards the bound, which is on
    // bytes and not on entries.
    while (text.size() <= largest_address_list)
        text += line;
    write_file(folder.file("list"), text + "http://a/\n");
    std::string problem;
    EXPECT_TRUE(entries_of(folder.file("list"), list_rules::addresses_only, problem).empty());
    EXPECT_EQ(problem, "it is larger than 16777216 bytes");
    EXPECT_EQ(entries_of(folder.file("list"), list_rules::every_line, problem).back(), "http://a/");
    EXPECT_EQ(problem, "");
}

TEST(AddressList, AnEndlessDeviceEndsSoonWithoutFillingMemory) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::string problem;
    EXPECT_TRUE(entries_of("/dev/zero", list_rules::addresses_only, problem).empty());
    EXPECT_EQ(problem, "line 1 is longer than 65536 bytes");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a peak in KiB on Linux, so the limit is 8 MiB of growth.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "KiB";
}

struct unreadable_case {
    const char* name;
    const char* path;  // "@" is the test's folder
    list_rules rules;
    const char* problem;
};

void PrintTo(const unreadable_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class UnreadableList : public testing::TestWithParam<unreadable_case> {};

TEST_P(UnreadableList, TellsWhy) {
    temp_dir folder;
    std::string path = GetParam().path;
    // `@/missing` becomes the folder's path plus `/missing`, and a bare `@` the folder itself;
    // `/dev/zero` passes unchanged.
    if (path.front() == '@')
        path = folder.path() + path.substr(1);
    std::string problem;
    EXPECT_TRUE(entries_of(path, GetParam().rules, problem).empty());
    EXPECT_EQ(problem, GetParam().problem);
}

// The same folder fails with different words: every_line refuses what is not a regular file,
// whereas addresses_only reports the system's reason and, as the endless device test shows, does
// read from a device.
INSTANTIATE_TEST_SUITE_P(
    Lists, UnreadableList,
    testing::Values(unreadable_case{"missing", "@/missing", list_rules::addresses_only, "No such file or directory"},
                    unreadable_case{"missing_in_the_window", "@/missing", list_rules::every_line,
                                    "No such file or directory"},
                    unreadable_case{"folder", "@", list_rules::addresses_only, "Is a directory"},
                    unreadable_case{"folder_in_the_window", "@", list_rules::every_line, "not a regular file"},
                    unreadable_case{"device_in_the_window", "/dev/zero", list_rules::every_line, "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAddressList, AddsAfterWhatIsThere) {
    temp_dir folder;
    write_file(folder.file("list"), "http://b/\r\n\r\nhttp://c/");
    std::vector<std::string> addresses{"http://a/"};
    std::string problem;
    ASSERT_TRUE(read_address_list(folder.file("list"), addresses, problem)) << problem;
    EXPECT_EQ(addresses, (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));
    EXPECT_FALSE(read_address_list(folder.file("missing"), addresses, problem));
    EXPECT_EQ(problem, "No such file or directory");
}

}  // namespace
