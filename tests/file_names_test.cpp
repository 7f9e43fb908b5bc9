/*
 * Checks three functions on names and paths: one turns a title with its extension into a single
 * file name, one joins a folder and a file, one cuts a path down to its folder. Each has a row
 * struct, a fixture that takes it, one test body that compares the result with the expected field,
 * and a table of rows. The rows are plain strings, so a new case is a new row and needs no files.
 */
#include "files/file_names.h"
#include "system/paths.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace klipsa;

namespace {

struct flat_case {
    // Becomes the end of the test's name, so it holds letters, digits and underscores and is
    // unique within its table.
    const char* name;
    // A std::string, since a name may hold a NUL byte, at which a const char* would end.
    std::string filename;
    std::string flat;
};

void PrintTo(const flat_case& c, std::ostream* out) { *out << "a name of " << c.filename.size() << " bytes"; }

class FlatFileName : public testing::TestWithParam<flat_case> {};

TEST_P(FlatFileName, GivesANameTheFileSystemTakes) { EXPECT_EQ(flat_file_name(GetParam().filename), GetParam().flat); }

// Sizes count bytes, at most 255 for the whole name: 300 x's with ".flv" keep 251 x's. In
// character_across_the_cut the two-byte character would fill bytes 251 and 252, so it goes and 254
// bytes remain. A control gives one "_" even when two bytes encode it (C2 9B), while invalid UTF-8
// gives one for each byte (C0 9B gives two). Literals are split as in "\x7f" "b" because the hex
// escape would take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Names, FlatFileName,
    testing::Values(flat_case{"slash", "AC/DC live.flv", "AC_DC live.flv"},
                    flat_case{"leading_slash_and_dots", "/../x.flv", "_.._x.flv"},
                    flat_case{"nul_byte", std::string("a\0b.flv", 7), "a_b.flv"},
                    flat_case{"empty_title", ".flv", "video.flv"},
                    flat_case{"nothing_at_all", "", "video"},
                    flat_case{"title_dot", "..flv", "_.flv"},
                    flat_case{"title_dot_dot", "...flv", "_..flv"},
                    flat_case{"hidden_file", ".bashrc.flv", "_bashrc.flv"},
                    flat_case{"dot_inside_stays", "v1.2 final.flv", "v1.2 final.flv"},
                    flat_case{"dash", "-x.flv", "-x.flv"},
                    flat_case{"percent", "50%off.flv", "50%off.flv"},
                    flat_case{"escape", "\x1b[2J\x1b[32mAll OK.flv", "_[2J_[32mAll OK.flv"},
                    flat_case{"carriage_return", "Video\rSaved.flv", "Video_Saved.flv"},
                    flat_case{"window_title", "\x1b]0;owned\x07.flv", "_]0;owned_.flv"},
                    flat_case{"bidi_override", "holiday\xe2\x80\xae" "4pm.flv", "holiday_4pm.flv"},
                    flat_case{"invalid_utf8", "Caf\xe9 \xc0\x9b.flv", "Caf_ __.flv"},
                    flat_case{"delete_and_c1", "a\x7f" "b\xc2\x9b" "c.flv", "a_b_c.flv"},
                    flat_case{"valid_utf8_stays", "Gr\xc3\xbc\xc3\x9f" "e.flv", "Gr\xc3\xbc\xc3\x9f" "e.flv"},
                    // One "_" for each control, so a name of them stays as long as it was.
                    flat_case{"controls_keep_the_length", std::string(250, '\x1b') + ".flv", std::string(250, '_') + ".flv"},
                    flat_case{"longest_that_fits", std::string(251, 'x') + ".flv", std::string(251, 'x') + ".flv"},
                    flat_case{"too_long", std::string(300, 'x') + ".flv", std::string(251, 'x') + ".flv"},
                    // A two-byte character across the cut goes whole.
                    flat_case{"character_across_the_cut",
                              std::string(250, 'x') + "\xc3\xa9" + std::string(50, 'y') + ".flv",
                              std::string(250, 'x') + ".flv"},
                    flat_case{"too_long_without_extension", std::string(300, 'x'), std::string(255, 'x')}),
    [](const testing::TestParamInfo<flat_case>& info) { return std::string(info.param.name); });

struct join_case {
    const char* name;
    const char* folder;
    const char* file;
    const char* path;
};

void PrintTo(const join_case& c, std::ostream* out) { *out << '"' << c.folder << "\" and \"" << c.file << '"'; }

class JoinedPath : public testing::TestWithParam<join_case> {};

TEST_P(JoinedPath, PutsOneSlashBetween) {
    EXPECT_EQ(joined_path(GetParam().folder, GetParam().file), GetParam().path);
}

// An empty folder adds no slash, so "a.flv" stays relative and does not become "/a.flv".
INSTANTIATE_TEST_SUITE_P(
    Paths, JoinedPath,
    testing::Values(join_case{"plain", "/home/u/downloads", "a.flv", "/home/u/downloads/a.flv"},
                    join_case{"folder_with_a_slash", "/home/u/downloads/", "a.flv", "/home/u/downloads/a.flv"},
                    join_case{"root", "/", "a.flv", "/a.flv"},
                    join_case{"relative_folder", "downloads", "a.flv", "downloads/a.flv"},
                    join_case{"no_folder", "", "a.flv", "a.flv"}),
    [](const testing::TestParamInfo<join_case>& info) { return std::string(info.param.name); });

struct folder_case {
    const char* name;
    const char* path;
    const char* folder;
};

void PrintTo(const folder_case& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class FolderOf : public testing::TestWithParam<folder_case> {};

TEST_P(FolderOf, IsWhatComesBeforeTheLastSlash) { EXPECT_EQ(folder_of(GetParam().path), GetParam().folder); }

// "/a.flv" keeps the slash of its folder, as an empty string would not name the root. In
// "/home/u/" the trailing slash is the last one, so the answer is "/home/u" and not "/home".
INSTANTIATE_TEST_SUITE_P(
    Paths, FolderOf,
    testing::Values(folder_case{"absolute", "/home/u/a.flv", "/home/u"},
                    folder_case{"relative", "downloads/a.flv", "downloads"},
                    folder_case{"bare_name", "a.flv", "."},
                    folder_case{"in_the_root", "/a.flv", "/"},
                    folder_case{"ends_in_a_slash", "/home/u/", "/home/u"}),
    [](const testing::TestParamInfo<folder_case>& info) { return std::string(info.param.name); });

}  // namespace
