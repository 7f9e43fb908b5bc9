/*
 * Checks that a download replaces an existing file only when that file's extended attributes name
 * the same page, and otherwise takes a numbered name. Helpers put files with a recorded page into
 * a temporary folder; the tests then ask for a free name, or commit a part onto a taken one, and
 * compare where it lands. Tests that need user attributes probe the folder first and are skipped
 * where it keeps none. Others do their steps inside a callback, in a folder without attributes,
 * and compare the results after it.
 */
#include "files/file_origin.h"

#include "files/part_file.h"
#include "small_disk.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

// The two pages differ in the value of v alone, so a comparison that stopped at the path would
// take them for the same.
const std::string page = "http://www.youtube.com/watch?v=abc123";
const std::string other_page = "http://www.youtube.com/watch?v=def456";

// Reads the attribute of the entry at `path` itself, without following a symbolic link. The value
// has no terminating NUL, so its length comes from the call. An attribute that is present but
// empty gives an empty string; a failure, such as a value over 4096 bytes, gives nullopt.
std::optional<std::string> attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(size));
}

// A file at `path`, with `from` recorded as its page unless it is empty.
void make_file(const std::string& path, const std::string& from) {
    write_file(path, "an earlier video");
    if (!from.empty()) {
        // ASSERT_EQ leaves this helper alone, which is why it returns void; the calling test goes
        // on with the failure recorded.
        ASSERT_EQ(setxattr(path.c_str(), referrer_attribute, from.data(), from.size(), 0), 0) << std::strerror(errno);
    }
}

// Why `folder` keeps no user attributes; empty when it does.
std::string attribute_problem(const std::string& folder) {
    const std::string probe = folder + "/probe";
    write_file(probe, "");
    const int set = setxattr(probe.c_str(), "user.probe", "1", 1, 0);
    // Saved before the probe is removed, since std::remove may change errno.
    const int error = errno;
    std::remove(probe.c_str());
    return set == 0 ? std::string() : folder + " keeps no user attributes: " + std::strerror(error);
}

struct name_case {
    const char* name;
    // What is in the folder before: the file names with the page recorded on each ("" for none).
    std::vector<std::pair<std::string, std::string>> there;
    // A full file name in the VideoName rows, a stem without its ending in the StreamStem rows.
    const char* chosen;
};

void PrintTo(const name_case& row, std::ostream* out) { *out << row.name; }

class VideoName : public testing::TestWithParam<name_case> {};

TEST_P(VideoName, IsFreeOrFromTheSamePage) {
    temp_dir folder;
    if (const std::string problem = attribute_problem(folder.path()); !problem.empty())
        GTEST_SKIP() << problem;
    for (const auto& [name, from] : GetParam().there)
        make_file(folder.file(name), from);
    EXPECT_EQ(free_video_name(folder.path(), "Trailer.flv", page), GetParam().chosen);
}

// A name is chosen when the file and its ".part" are each absent or recorded for `page`; one with
// no page recorded blocks it like one from another page. In part_of_another_behind_the_number,
// "Trailer.flv" has the wrong page, and "Trailer (2).flv" does not exist but its part belongs to
// other_page, so the answer is "Trailer (3).flv".
INSTANTIATE_TEST_SUITE_P(
    Folders, VideoName,
    testing::Values(name_case{"no_file", {}, "Trailer.flv"},
                    name_case{"same_page", {{"Trailer.flv", page}}, "Trailer.flv"},
                    name_case{"other_page", {{"Trailer.flv", other_page}}, "Trailer (2).flv"},
                    name_case{"no_page_recorded", {{"Trailer.flv", ""}}, "Trailer (2).flv"},
                    name_case{"part_of_another_page", {{"Trailer.flv.part", other_page}}, "Trailer (2).flv"},
                    name_case{"part_without_a_page", {{"Trailer.flv.part", ""}}, "Trailer (2).flv"},
                    name_case{"part_of_the_same_page", {{"Trailer.flv.part", page}}, "Trailer.flv"},
                    name_case{"same_page_but_another_part",
                              {{"Trailer.flv", page}, {"Trailer.flv.part", other_page}},
                              "Trailer (2).flv"},
                    name_case{"second_taken_too",
                              {{"Trailer.flv", other_page}, {"Trailer (2).flv", ""}},
                              "Trailer (3).flv"},
                    name_case{"numbered_copy_of_the_same_page",
                              {{"Trailer.flv", other_page}, {"Trailer (2).flv", page}},
                              "Trailer (2).flv"},
                    name_case{"part_of_another_behind_the_number",
                              {{"Trailer.flv", other_page}, {"Trailer (2).flv.part", other_page}},
                              "Trailer (3).flv"}),
    [](const auto& info) { return std::string(info.param.name); });

struct unrecorded_case {
    const char* name;
    std::vector<std::string> there;  // files in the folder
    const char* expected;
};
void PrintTo(const unrecorded_case& row, std::ostream* out) { *out << row.name; }

// A ramfs keeps no extended attributes: no file there can prove its page, so none is replaced. A part is
// continued, as the server must confirm the file it records before its bytes are kept.
class UnrecordedName : public testing::TestWithParam<unrecorded_case> {};

TEST_P(UnrecordedName, NeverReplacesAFile) {
    temp_dir folder;
    std::string chosen;
    std::string problem_inside;
    // The callback leaves its findings in locals taken by reference, and the checks wait until it
    // is known that there was no problem with the folder.
    const std::string problem = with_folder_without_attributes(folder.path(), [&] {
        // Guards the premise: if the folder did keep attributes, the names chosen would say
        // nothing about the case without them. An empty answer is therefore the failure here, the
        // reverse of the use in other tests.
        problem_inside = attribute_problem(folder.path()).empty() ? "the ramfs kept an attribute" : "";
        for (const std::string& name : GetParam().there)
            write_file(folder.file(name), "the user's own " + name);
        chosen = free_video_name(folder.path(), "Trailer.flv", page);
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_EQ(problem_inside, "");
    EXPECT_EQ(chosen, GetParam().expected);
}

// A part alone leaves "Trailer.flv" free, the opposite of part_without_a_page among the VideoName
// rows, where the folder could have recorded a page. In file_and_part it is the file that forces
// the number.
INSTANTIATE_TEST_SUITE_P(
    Folders, UnrecordedName,
    testing::Values(unrecorded_case{"nothing_there", {}, "Trailer.flv"},
                    unrecorded_case{"a_file_of_the_name", {"Trailer.flv"}, "Trailer (2).flv"},
                    unrecorded_case{"a_part_of_the_name", {"Trailer.flv.part"}, "Trailer.flv"},
                    unrecorded_case{"file_and_part", {"Trailer.flv", "Trailer.flv.part"}, "Trailer (2).flv"},
                    unrecorded_case{"two_taken", {"Trailer.flv", "Trailer (2).flv"}, "Trailer (3).flv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoName, NumberedNameKeepsTheExtensionAndFitsTheFileSystem) {
    EXPECT_EQ(numbered_name("Trailer.flv", 2), "Trailer (2).flv");
    EXPECT_EQ(numbered_name("Trailer", 12), "Trailer (12)");
    // The name has 240 + 10 + 4 = 254 bytes. The ending " (10).flv" takes 9 of the 255 allowed,
    // which leaves 246 for the stem: the 240 a's and three of the five two-byte characters.
    const std::string long_name = std::string(240, 'a') + "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4.flv";
    const std::string numbered = numbered_name(long_name, 10);
    EXPECT_LE(numbered.size(), 255u);
    EXPECT_EQ(numbered.substr(numbered.size() - 9), " (10).flv");
    const std::string stem = numbered.substr(0, numbered.size() - 9);
    EXPECT_EQ(stem, std::string(240, 'a') + "\xc3\xa4\xc3\xa4\xc3\xa4") << "cut on a character boundary";
}

// The origin goes on the part, and the rename keeps it on the finished file.
TEST(FileOrigin, RecordedOnThePartStaysOnTheFinishedFile) {
    temp_dir folder;
    if (const std::string problem = attribute_problem(folder.path()); !problem.empty())
        GTEST_SKIP() << problem;
    const std::string target = folder.file("Trailer.flv");
    const std::string link = "http://v1.example.com/get_video?video_id=abc123&t=x";
    part_file part(target);
    ASSERT_EQ(part.set_origin(link, page), 0);
    EXPECT_EQ(attribute(part.path(), origin_attribute), link);
    EXPECT_EQ(attribute(part.path(), referrer_attribute), page);
    // Comes after set_origin, so the checks after the commit also show that starting over leaves
    // the recorded origin in place.
    part.start_over(5, validator_kind::none, "");
    ASSERT_EQ(part.write_at(0, "video", 5), 0);
    part.mark_done({0, 5});
    ASSERT_EQ(part.commit(), 0);
    EXPECT_EQ(read_file(target), "video");
    EXPECT_EQ(attribute(target, origin_attribute), link);
    EXPECT_EQ(attribute(target, referrer_attribute), page);
    EXPECT_EQ(page_recorded_at(target).kind, recorded_page::known);
    EXPECT_EQ(page_recorded_at(target).page, page);
}

// The failure comes back as an errno value, and reading gives `unsupported`, a kind of its own, so
// a caller can tell a folder that cannot record a page from a file whose page is known.
TEST(FileOrigin, NotKeptWhereTheFileSystemCannot) {
    temp_dir folder;
    int error = 0;
    recorded_page seen;
    const std::string problem = with_folder_without_attributes(folder.path(), [&] {
        part_file part(folder.file("Trailer.flv"));
        error = part.set_origin("http://v1.example.com/v.flv", page);
        seen = page_recorded_at(part.path());
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(error, ENOTSUP);
    EXPECT_EQ(seen.kind, recorded_page::unsupported);
}

}  // namespace

namespace {

// A part from `page`, complete with `bytes`, committed onto `target`; what it lands as.
std::string commit_part(const std::string& target, const std::string& bytes) {
    part_file part(target);
    // The result is left unchecked, as this helper also serves the folder without attributes,
    // where recording fails.
    part.set_origin("http://v1.example.com/v.flv", page);
    part.start_over(bytes.size(), validator_kind::none, "");
    EXPECT_EQ(part.write_at(0, bytes.data(), bytes.size()), 0);
    part.mark_done({0, bytes.size()});
    EXPECT_EQ(part.commit(), 0);
    // Read after the commit, which moves on to a numbered name when it may not replace the file at
    // `target`.
    return part.target();
}

}  // namespace

struct landing_case {
    const char* name;
    const char* earlier_page;  // of the file already at the name; empty: none recorded
    const char* lands_as;
};
void PrintTo(const landing_case& row, std::ostream* out) { *out << row.name; }

// The final rename replaces only a file that the same page made, whatever took the name since the name was chosen.
class Landing : public testing::TestWithParam<landing_case> {};

TEST_P(Landing, ReplacesOnlyTheSamePagesFile) {
    temp_dir folder;
    if (const std::string problem = attribute_problem(folder.path()); !problem.empty())
        GTEST_SKIP() << problem;
    make_file(folder.file("Trailer.flv"), GetParam().earlier_page);
    const std::string landed = commit_part(folder.file("Trailer.flv"), "video");
    EXPECT_EQ(landed, folder.file(GetParam().lands_as));
    EXPECT_EQ(read_file(landed), "video");
    // After a numbered landing the earlier file must still hold its own content. In the same_page
    // row it has been replaced, so there is nothing left to compare.
    if (landed != folder.file("Trailer.flv")) {
        EXPECT_EQ(read_file(folder.file("Trailer.flv")), "an earlier video");
    }
}

// The same_page row repeats the text of `page`, which commit_part records; if one changes without
// the other, the video lands as "Trailer (2).flv" and the row fails.
INSTANTIATE_TEST_SUITE_P(Earlier, Landing,
                         testing::Values(landing_case{"same_page", "http://www.youtube.com/watch?v=abc123", "Trailer.flv"},
                                         landing_case{"another_page", "http://www.youtube.com/watch?v=def456",
                                                      "Trailer (2).flv"},
                                         landing_case{"no_page", "", "Trailer (2).flv"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two names are taken and neither file can prove its page, so the commit has to pass both and end
// at "Trailer (3).flv". Both files are read back and joined by "|", so a change to either shows in
// one comparison.
TEST(FileOrigin, WithoutAttributesTheFinalRenameReplacesNothing) {
    temp_dir folder;
    std::string landed;
    std::string user_file;
    std::string problem_inside;
    const std::string problem = with_folder_without_attributes(folder.path(), [&] {
        // Made after the name was chosen, as another program might.
        write_file(folder.file("Trailer.flv"), "the user's own");
        write_file(folder.file("Trailer (2).flv"), "another of the user's");
        landed = commit_part(folder.file("Trailer.flv"), "video");
        user_file = read_file(folder.file("Trailer.flv")) + "|" + read_file(folder.file("Trailer (2).flv"));
        if (read_file(landed) != "video")
            problem_inside = "the download is not in " + landed;
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(problem_inside, "");
    EXPECT_EQ(landed, folder.file("Trailer (3).flv"));
    EXPECT_EQ(user_file, "the user's own|another of the user's");
}

namespace {

class StreamStem : public testing::TestWithParam<name_case> {};

}  // namespace

// A stream's ending is known only at its end: every ending it may take must be free or from the same page.
TEST_P(StreamStem, IsFreeUnderEveryEnding) {
    temp_dir folder;
    if (const std::string problem = attribute_problem(folder.path()); !problem.empty())
        GTEST_SKIP() << problem;
    for (const auto& [name, from] : GetParam().there)
        make_file(folder.file(name), from);
    EXPECT_EQ(free_stream_stem(folder.path(), "Mr. Smith", {".mp4", ".mkv", ".ts"}, page), GetParam().chosen);
}

// One blocked ending rules out the stem: in second_taken_too the .mp4 from another page blocks
// "Mr. Smith" and the .ts without a page blocks "Mr. Smith (2)", which leaves "Mr. Smith (3)". The
// .webm file does not count, as its ending is not in the list the test passes. The dot in "Mr.
// Smith" starts no extension, so the number goes at the very end.
INSTANTIATE_TEST_SUITE_P(
    Folders, StreamStem,
    testing::Values(name_case{"no_file", {}, "Mr. Smith"},
                    name_case{"same_page", {{"Mr. Smith.ts", page}}, "Mr. Smith"},
                    name_case{"another_page_under_one_ending", {{"Mr. Smith.mkv", other_page}}, "Mr. Smith (2)"},
                    name_case{"no_page", {{"Mr. Smith.mp4", ""}}, "Mr. Smith (2)"},
                    name_case{"another_ending_is_no_hindrance", {{"Mr. Smith.webm", other_page}}, "Mr. Smith"},
                    name_case{"second_taken_too",
                              {{"Mr. Smith.mp4", other_page}, {"Mr. Smith (2).ts", ""}},
                              "Mr. Smith (3)"}),
    [](const testing::TestParamInfo<name_case>& info) { return std::string(info.param.name); });

// Recorded on the finished file itself, never through a link put in its place.
TEST(FileOrigin, RecordedOnAFileNeverThroughALink) {
    temp_dir folder;
    if (const std::string problem = attribute_problem(folder.path()); !problem.empty())
        GTEST_SKIP() << problem;
    write_file(folder.file("Clip.mp4"), "video");
    EXPECT_EQ(record_origin_at(folder.file("Clip.mp4"), "http://cdn.example/v.m3u8", page), 0);
    EXPECT_EQ(attribute(folder.file("Clip.mp4"), referrer_attribute), page);
    EXPECT_EQ(attribute(folder.file("Clip.mp4"), origin_attribute), "http://cdn.example/v.m3u8");
    write_file(folder.file("elsewhere"), "not ours");
    ASSERT_EQ(symlink(folder.file("elsewhere").c_str(), folder.file("Link.mp4").c_str()), 0);
    // Following the link would record the page on "elsewhere", a file the download did not make,
    // and a later download from that page could then replace it.
    EXPECT_EQ(record_origin_at(folder.file("Link.mp4"), "http://cdn.example/v.m3u8", page), ELOOP);
    EXPECT_EQ(attribute(folder.file("elsewhere"), referrer_attribute), std::nullopt);
}
