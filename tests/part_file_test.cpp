/*
 * Drives a resumable download file on a real file system. Bytes go into a ".part" file beside the
 * target, with two state slots behind the body, and commit turns the finished part into the
 * target. The calls run in an order: open, then start_over or resume, then write_at followed by
 * mark_done, then checkpoint or record, and at last commit or discard. What is on disk is checked
 * by opening the part again. Test bodies are computed from their offsets, so any range can be
 * verified without a stored copy. Later tests swap single system calls to force errors, races and
 * restarts.
 */
#include "files/part_file.h"

#include "files/file_names.h"
#include "system/handles.h"
#include "system/system_error_text.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <system_error>

using namespace klipsa;
using klipsa::testing_support::file_exists;
using klipsa::testing_support::folder_entries;
using klipsa::testing_support::printed;
using klipsa::testing_support::read_file;
using klipsa::testing_support::temp_dir;
using klipsa::testing_support::write_file;

namespace klipsa {
// googletest looks for these printers in the namespace of the printed type, so they cannot move
// into the unnamed namespace below.
void PrintTo(const byte_range& range, std::ostream* out) { *out << '[' << range.begin << ", " << range.end << ')'; }
void PrintTo(const part_state& state, std::ostream* out) {
    *out << "{kind " << static_cast<int>(state.kind) << ", \"" << state.validator << "\", total " << state.total
         << ", done " << testing::PrintToString(state.done) << '}';
}
}  // namespace klipsa

namespace {

using ranges = std::vector<byte_range>;

// Never 0, so a byte that was claimed but never written shows.
char byte_at(uint64_t offset) { return static_cast<char>(1 + (offset * 131 + 7) % 251); }

// Each byte depends on its own offset, so data written at the wrong place shows as wrong. The
// pattern repeats every 251 offsets, hence a shift by a multiple of 251 would go unnoticed.
std::string body(byte_range range) {
    std::string out;
    out.reserve(range.size());
    for (uint64_t at = range.begin; at < range.end; ++at)
        out.push_back(byte_at(at));
    return out;
}

// The two steps are separate in part_file: write_at stores bytes and mark_done claims them. A
// failed assertion here leaves this helper only, with the range unclaimed, and the calling test
// runs on.
void write_range(part_file& part, byte_range range) {
    const std::string bytes = body(range);
    ASSERT_EQ(part.write_at(range.begin, bytes.data(), bytes.size()), 0);
    part.mark_done(range);
}

// The first offset inside `done` whose byte in the file is wrong, or none.
std::optional<uint64_t> first_wrong_byte(const std::string& path, const ranges& done) {
    // A claimed range that reaches past the end of the file counts as wrong from the end on: with
    // 100 bytes in the file and [90, 120) claimed, the answer is 100. Holes read as zero and are
    // caught too, because byte_at gives no zero.
    const std::string content = read_file(path);
    for (const byte_range& range : done)
        for (uint64_t at = range.begin; at < range.end; ++at)
            if (at >= content.size() || content[at] != byte_at(at))
                return at;
    return std::nullopt;
}

// Counts an overlap twice, so the ranges have to be disjoint.
uint64_t bytes_in(const ranges& done) {
    uint64_t sum = 0;
    for (const byte_range& range : done)
        sum += range.size();
    return sum;
}

std::string random_bytes(size_t size, unsigned seed) {
    // The fixed seed gives the same foreign content on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// An offset at or past the end gives an empty string, and a size that reaches past the end is cut
// to what is there. DamagedSlot therefore checks the lengths of its two images before comparing
// them.
std::string read_at(const std::string& path, uint64_t offset, size_t size) {
    const std::string content = read_file(path);
    return offset < content.size() ? content.substr(offset, size) : std::string();
}

void write_over(const std::string& path, uint64_t offset, const std::string& bytes) {
    // Opened without O_CREAT or O_TRUNC: the file must exist, and the bytes around the written
    // stretch stay. This goes past part_file on purpose, to change what a later opening finds.
    const unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

// The umask belongs to the whole process, so it is put back when the object goes out of scope.
// Keep the object in a named variable; a temporary would restore the mask at the end of its own
// statement.
class umask_set {
public:
    explicit umask_set(mode_t mask) : earlier_(umask(mask)) {}
    ~umask_set() { umask(earlier_); }

private:
    mode_t earlier_;
};

TEST(PartFile, CreatesAnEmptyPartBesideTheTarget) {
    temp_dir folder;
    // A file asked for with mode 0666 under mask 027 comes out as 0640, the mode expected below.
    const umask_set mask(027);
    const part_file part(folder.file("Kitten.flv"));
    EXPECT_EQ(part.target(), folder.file("Kitten.flv"));
    EXPECT_EQ(part.path(), folder.file("Kitten.flv.part"));
    EXPECT_FALSE(part.recorded());
    EXPECT_EQ(part.done_bytes(), 0u);
    struct stat st {};
    ASSERT_EQ(stat(part.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 0);
    int open_as = -1;
    // part_file's descriptor is looked up among the process's own: the entry whose link leads to
    // the part's path is the one. The error code overload keeps an entry that cannot be read from
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == part.path())
            open_as = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(open_as, 0);
    EXPECT_EQ(fcntl(open_as, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a converter started later must not inherit it";
}

TEST(PartFile, CannotBeOpenedInAMissingFolder) {
    temp_dir folder;
    // The constructor has no part to give back when the folder is missing, so it throws, with the
    // errno as code and the path of the part in the message.
    const std::string target = folder.file("gone/Kitten.flv");
    try {
        part_file part(target);
        ADD_FAILURE() << "opened " << part.path();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find(target + ".part"), std::string::npos) << error.what();
    }
}

struct record_case {
    const char* name;
    validator_kind kind;
    const char* validator;
    uint64_t total;
    // The pieces in the order they are written; `done` below holds the same bytes sorted, with
    // touching and overlapping ranges joined.
    ranges writes;
    ranges done;
};
void PrintTo(const record_case& row, std::ostream* out) { *out << row.name; }

class RecordedState : public testing::TestWithParam<record_case> {};

// A checkpointed state is what the next opening finds, and resuming from it completes the file.
TEST_P(RecordedState, SurvivesReopeningAndCompletes) {
    const record_case& row = GetParam();
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    {
        part_file part(target);
        part.start_over(row.total, row.kind, row.validator);
        for (const byte_range& range : row.writes)
            write_range(part, range);
        EXPECT_EQ(part.done(), row.done);
        ASSERT_EQ(part.checkpoint(), 0);
    }
    // The first object is gone by now, so this state comes from the disk. recorded() only tells
    // what was found; resume() is what makes it the current state.
    part_file part(target);
    const part_state expected{row.kind, row.validator, row.total, row.done};
    ASSERT_EQ(part.recorded(), expected);
    EXPECT_EQ(first_wrong_byte(part.path(), row.done), std::nullopt);

    part.resume();
    EXPECT_EQ(part.state(), expected);
    EXPECT_EQ(part.done_bytes(), bytes_in(row.done));
    // For the row with gaps, [2000, 50000), [60000, 200000) and [250000, 300000) are still
    // missing, and writing exactly these must let commit succeed.
    for (const byte_range& range : missing_ranges(row.total, part.done()))
        write_range(part, range);
    ASSERT_EQ(part.commit(), 0);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Kitten.flv"});
    // The comparison covers the whole file, so it also shows that the state slots behind the body
    // are gone.
    EXPECT_EQ(read_file(target), body({0, row.total}));
}

// In out_of_order_with_gaps [0, 1000) and [1000, 2000) touch and join into [0, 2000). In
// overlapping_rewrites [10, 5000), [4000, 9000) and [0, 20) join into [0, 9000). With a total of 0
// nothing is ever missing, so the empty body commits at once.
INSTANTIATE_TEST_SUITE_P(
    Plans, RecordedState,
    testing::Values(
        record_case{"in_order", validator_kind::etag, "\"5e1-4f2a\"", 300000, {{0, 100000}, {100000, 150000}}, {{0, 150000}}},
        record_case{"out_of_order_with_gaps", validator_kind::last_modified, "Tue, 15 Nov 1994 12:45:26 GMT", 300000,
                    {{200000, 250000}, {0, 1000}, {50000, 60000}, {1000, 2000}},
                    {{0, 2000}, {50000, 60000}, {200000, 250000}}},
        record_case{"overlapping_rewrites", validator_kind::etag, "W/\"x\"", 9000, {{10, 5000}, {4000, 9000}, {0, 20}},
                    {{0, 9000}}},
        record_case{"only_the_last_byte", validator_kind::none, "", 70000, {{69999, 70000}}, {{69999, 70000}}},
        record_case{"nothing_written", validator_kind::etag, "\"e\"", 1000, {}, {}},
        record_case{"empty_body", validator_kind::etag, "\"0\"", 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartFile, ClaimsNothingBeyondTheLastCheckpoint) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    const uint64_t total = 500000;
    {
        part_file part(target);
        part.start_over(total, validator_kind::etag, "\"a\"");
        write_range(part, {0, 1000});
        ASSERT_EQ(part.checkpoint(), 0);
        // Written and marked, but no checkpoint follows. Closing the part must not record it, so
        // the next opening finds [0, 1000) alone.
        write_range(part, {1000, 90000});
    }
    ranges expected{{0, 1000}};
    // Each round goes on from the state found, adds a piece and checkpoints it, alternating the slots.
    for (uint64_t round = 0; round < 5; ++round) {
        part_file part(target);
        ASSERT_TRUE(part.recorded());
        ASSERT_EQ(part.recorded()->done, expected) << "round " << round;
        part.resume();
        // Round 0 gives [50000, 60000) and round 4 gives [450000, 460000): apart from each other
        // and inside the total, so each adds a range of its own.
        const byte_range piece{100000 * round + 50000, 100000 * round + 60000};
        write_range(part, piece);
        ASSERT_EQ(part.checkpoint(), 0);
        // Ten bytes claimed in memory alone. If closing the part recorded them, the check at the
        // start of the next round would find a range too long.
        write_range(part, {piece.end, piece.end + 10});
        expected = merged([&] {
            ranges all = expected;
            all.push_back(piece);
            return all;
        }());
    }
    part_file part(target);
    ASSERT_TRUE(part.recorded());
    EXPECT_EQ(part.recorded()->done, expected);
    EXPECT_EQ(first_wrong_byte(part.path(), expected), std::nullopt);
}

struct damage_case {
    const char* name;
    bool reopened;          // the damaged checkpoint was the first after opening the part again
    double reached;         // how much of the changed stretch of the slot reached the disk
    bool flip_a_byte;       // or a byte of the new slot is spoiled
    // Whether the second checkpoint is what the next opening must find; otherwise it must find the
    // first one.
    bool newest_survives;
};
void PrintTo(const damage_case& row, std::ostream* out) { *out << row.name; }

class DamagedSlot : public testing::TestWithParam<damage_case> {};

// Plays a crash in the middle of a checkpoint. The slots are copied before and after the second
// checkpoint, an image is mixed in which just a part of the change arrived, and that image is
// written back before the part is opened again.
TEST_P(DamagedSlot, FallsBackToTheOlderState) {
    const damage_case& row = GetParam();
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    const uint64_t total = 200000;
    const size_t trailer = 2 * part_file::slot_size;
    std::optional<part_file> part(std::in_place, target);
    part->start_over(total, validator_kind::etag, "\"older\"");
    write_range(*part, {0, 5000});
    write_range(*part, {9000, 12000});
    ASSERT_EQ(part->checkpoint(), 0);
    const part_state older = part->state();
    // After reopening, the part has to learn from the disk which slot holds the current state. A
    // checkpoint that wrote over that slot would leave nothing to fall back to when torn.
    if (row.reopened) {
        part.emplace(target);
        part->resume();
    }
    // Taken before the new pieces are written, while the slots still hold the older state alone.
    const std::string before = read_at(part->path(), total, trailer);
    write_range(*part, {5000, 9000});
    write_range(*part, {100000, 150000});
    ASSERT_EQ(part->checkpoint(), 0);
    const part_state newer = part->state();
    const std::string after = read_at(part->path(), total, trailer);
    part.reset();

    ASSERT_EQ(before.size(), trailer);
    ASSERT_EQ(after.size(), trailer);
    // Narrows the change down to [first, last), from the first differing byte to just behind the
    // last one. Bytes outside it are equal in both images, so tearing there would test nothing.
    size_t first = 0;
    while (first < trailer && before[first] == after[first])
        ++first;
    size_t last = trailer;
    while (last > first && before[last - 1] == after[last - 1])
        --last;
    ASSERT_LT(first, last);
    ASSERT_LE(last - first, part_file::slot_size) << "a checkpoint touches one slot only";
    std::string damaged = before;
    // The factor 0.5 lets the first half of the changed stretch arrive and leaves the older bytes
    // in the second half; 1.0 copies the whole stretch.
    const size_t reached = static_cast<size_t>(row.reached * static_cast<double>(last - first));
    std::copy(after.begin() + first, after.begin() + first + reached, damaged.begin() + first);
    // The flip comes after the copy, so it hits a byte in the middle of the new state. Changing
    // one bit must be enough for the slot to be refused.
    if (row.flip_a_byte)
        damaged[(first + last) / 2] ^= 0x20;
    // The part was closed above, so no open part_file can write its state over this image.
    write_over(target + ".part", total, damaged);

    const part_file reopened(target);
    ASSERT_TRUE(reopened.recorded());
    EXPECT_EQ(*reopened.recorded(), row.newest_survives ? newer : older);
}

// The two rows written_whole are the counter-check: with the whole change on disk the newer state
// must be found, which shows that the other rows fall back because of the damage.
INSTANTIATE_TEST_SUITE_P(
    Tears, DamagedSlot,
    testing::Values(damage_case{"torn_after_one_byte", false, 0.001, false, false},
                    damage_case{"torn_halfway", false, 0.5, false, false},
                    damage_case{"torn_before_the_last_byte", false, 0.999, false, false},
                    damage_case{"one_byte_spoiled", false, 1.0, true, false},
                    damage_case{"written_whole", false, 1.0, false, true},
                    damage_case{"torn_halfway_after_reopening", true, 0.5, false, false},
                    damage_case{"one_byte_spoiled_after_reopening", true, 1.0, true, false},
                    damage_case{"written_whole_after_reopening", true, 1.0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes a part checkpointed twice, so that both slots hold a state.
void make_checkpointed_part(const std::string& target, uint64_t total) {
    part_file part(target);
    part.start_over(total, validator_kind::etag, "\"t\"");
    write_range(part, {0, total / 2});
    ASSERT_EQ(part.checkpoint(), 0);
    write_range(part, {total / 2, total});
    ASSERT_EQ(part.checkpoint(), 0);
}

struct foreign_case {
    const char* name;
    std::function<void(const std::string& target)> make;
};
void PrintTo(const foreign_case& row, std::ostream* out) { *out << row.name; }

class NoRecordedState : public testing::TestWithParam<foreign_case> {};

TEST_P(NoRecordedState, AndStartingOverWorks) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    GetParam().make(target);
    ASSERT_TRUE(file_exists(target + ".part"));
    part_file part(target);
    EXPECT_FALSE(part.recorded());
    // With no recorded state there is nothing to go on from, so resume is a misuse and throws;
    // start_over is the way on.
    EXPECT_THROW(part.resume(), std::logic_error);
    part.start_over(150000, validator_kind::last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_TRUE(part.done().empty());
    write_range(part, {0, 150000});
    ASSERT_EQ(part.commit(), 0);
    // The 300000 foreign bytes are longer than this body, so the exact comparison also shows that
    // nothing old is left behind it.
    EXPECT_EQ(read_file(target), body({0, 150000}));
    EXPECT_FALSE(file_exists(target + ".part"));
}

constexpr uint64_t own_total = 100000;

// The cut and grown parts still hold bytes of good slots, but the size of the file no longer
// agrees with the recorded total, and one byte either way is enough to refuse the state.
INSTANTIATE_TEST_SUITE_P(
    Files, NoRecordedState,
    testing::Values(
        foreign_case{"empty_file", [](const std::string& t) { write_file(t + ".part", ""); }},
        foreign_case{"short_foreign_file", [](const std::string& t) { write_file(t + ".part", random_bytes(100, 1)); }},
        foreign_case{"large_foreign_file",
                     [](const std::string& t) { write_file(t + ".part", random_bytes(300000, 2)); }},
        foreign_case{"own_part_cut_by_a_byte",
                     [](const std::string& t) {
                         make_checkpointed_part(t, own_total);
                         ASSERT_EQ(truncate((t + ".part").c_str(), own_total + 2 * part_file::slot_size - 1), 0);
                     }},
        foreign_case{"own_part_cut_to_the_body",
                     [](const std::string& t) {
                         make_checkpointed_part(t, own_total);
                         ASSERT_EQ(truncate((t + ".part").c_str(), own_total), 0);
                     }},
        foreign_case{"own_part_grown_by_a_byte",
                     [](const std::string& t) {
                         make_checkpointed_part(t, own_total);
                         ASSERT_EQ(truncate((t + ".part").c_str(), own_total + 2 * part_file::slot_size + 1), 0);
                     }},
        foreign_case{"own_part_with_both_slots_spoiled",
                     [](const std::string& t) {
                         make_checkpointed_part(t, own_total);
                         // DamagedSlot shows that one good slot is enough, so a bit is changed in
                         // each of the two here.
                         for (const uint64_t slot : {own_total, own_total + part_file::slot_size}) {
                             std::string byte = read_at(t + ".part", slot + 20, 1);
                             byte[0] ^= 1;
                             write_over(t + ".part", slot + 20, byte);
                         }
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartFile, CommitReplacesAnEarlierCopyOnlyAtTheEnd) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    write_file(target, "the earlier copy");
    part_file part(target);
    part.start_over(250000, validator_kind::etag, "\"n\"");
    // The second half goes first, so the file has its full length long before the body is
    // complete; the target must still hold the earlier copy then.
    write_range(part, {125000, 250000});
    ASSERT_EQ(part.checkpoint(), 0);
    EXPECT_EQ(read_file(target), "the earlier copy");
    write_range(part, {0, 125000});
    EXPECT_EQ(read_file(target), "the earlier copy");
    ASSERT_EQ(part.commit(), 0);
    EXPECT_EQ(read_file(target), body({0, 250000}));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Kitten.flv"});
}

TEST(PartFile, CommitRefusesWhileBytesAreMissing) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    part_file part(target);
    part.start_over(1000, validator_kind::etag, "\"m\"");
    write_range(part, {0, 400});
    // Together the two ranges hold 999 of the 1000 bytes; only the byte at 400 is missing. The
    // refused commit must leave the part usable, since the same object writes that byte and
    // commits.
    write_range(part, {401, 1000});
    EXPECT_EQ(part.commit(), EINVAL);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Kitten.flv.part"});
    write_range(part, {400, 401});
    ASSERT_EQ(part.commit(), 0);
    EXPECT_EQ(read_file(target), body({0, 1000}));
}

TEST(PartFile, FailedCommitKeepsTheWholePartWithItsState) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    // A file cannot be renamed over a directory, so the commit fails at its last step, when the
    // whole body is already there.
    ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
    write_file(target + "/inside", "x");
    {
        part_file part(target);
        part.start_over(80000, validator_kind::etag, "\"k\"");
        write_range(part, {0, 80000});
        EXPECT_EQ(part.commit(), EISDIR);
    }
    part_file part(target);
    ASSERT_TRUE(part.recorded());
    // The test made no checkpoint, so this state was left by the failed commit itself. That is why
    // the next commit needs no further write.
    EXPECT_EQ(part.recorded()->done, (ranges{{0, 80000}}));
    EXPECT_EQ(first_wrong_byte(part.path(), {{0, 80000}}), std::nullopt);
    std::filesystem::remove_all(target);
    part.resume();
    ASSERT_EQ(part.commit(), 0);
    EXPECT_EQ(read_file(target), body({0, 80000}));
}

TEST(PartFile, DiscardLeavesNothing) {
    temp_dir folder;
    {
        part_file part(folder.file("Kitten.flv"));
        part.start_over(70000, validator_kind::etag, "\"d\"");
        write_range(part, {0, 30000});
        ASSERT_EQ(part.checkpoint(), 0);
        part.discard();
        // discard has given up the descriptor, so a late write is answered with EBADF and cannot
        // bring the file back.
        EXPECT_EQ(part.write_at(0, "x", 1), EBADF);
    }
    // Discarding must also work on a part that was opened but never started over.
    part_file(folder.file("Never.flv")).discard();
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{});
}

TEST(PartFile, RefusesWritesReachingTheTotal) {
    temp_dir folder;
    part_file part(folder.file("Kitten.flv"));
    part.start_over(1000, validator_kind::none, "");
    EXPECT_EQ(part.write_at(999, "ab", 2), EINVAL);
    EXPECT_EQ(part.write_at(1000, "a", 1), EINVAL);
    // Here offset plus size wraps around to 0, so a check that compares the plain sum with the
    // total would let the write through.
    EXPECT_EQ(part.write_at(UINT64_MAX, "a", 1), EINVAL);
    // The write of two bytes at 999 is refused as a whole: its first byte would have fit, yet it
    // was not stored.
    EXPECT_EQ(read_at(part.path(), 999, 1), std::string(1, '\0'));
    EXPECT_EQ(part.write_at(999, "a", 1), 0);
    EXPECT_EQ(read_at(part.path(), 999, 1), "a");
    // Marking is cut to the total where writing is refused: [900, 5000) becomes [900, 1000).
    part.mark_done({900, 5000});
    EXPECT_EQ(part.done(), (ranges{{900, 1000}}));
}

// Keeps more ranges than a slot holds: only those nearest the start are kept, none is invented.
TEST(PartFile, KeepsTheFirstRangesThatFitInASlot) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    const uint64_t count = 10000;
    ranges written;
    {
        part_file part(target);
        part.start_over(20 * count, validator_kind::etag, "\"many\"");
        // Pieces of 10 bytes with 10 bytes between them cannot join, so 10000 ranges remain. Going
        // from the last to the first makes the lowest ranges the newest, which tells keeping by
        // position from keeping by age.
        for (uint64_t i = count; i-- > 0;) {
            written.insert(written.begin(), {20 * i, 20 * i + 10});
            write_range(part, written.front());
        }
        ASSERT_EQ(part.done(), written);
        ASSERT_EQ(part.checkpoint(), 0);
    }
    part_file part(target);
    ASSERT_TRUE(part.recorded());
    const ranges& kept = part.recorded()->done;
    EXPECT_GT(kept.size(), count / 3) << "a slot holds some thousands of ranges";
    ASSERT_LT(kept.size(), count);
    // The kept ranges must be exactly the beginning of the written ones. Dropping a range costs
    // another download of its bytes, while a wrong or widened one would claim bytes that are not
    // there.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.begin()));
}

TEST(PartFile, DropsAValidatorTooLongToKeep) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    {
        part_file part(target);
        part.start_over(1000, validator_kind::etag, std::string(part_file::longest_validator + 1, 'e'));
        // A validator one character over the limit is dropped whole, kind and text, and is not
        // shortened, as a cut text would no longer equal the one the server gave.
        EXPECT_EQ(part.state().kind, validator_kind::none);
        write_range(part, {0, 10});
        ASSERT_EQ(part.checkpoint(), 0);
    }
    const part_file part(target);
    ASSERT_TRUE(part.recorded());
    EXPECT_EQ(part.recorded(), (part_state{validator_kind::none, "", 1000, {{0, 10}}}));
}

// Lowers the largest file size this process may write, with SIGXFSZ ignored so that writes fail with EFBIG.
class file_size_limit {
public:
    // Lowers the soft limit alone. The hard limit stays, so the destructor may raise the soft one
    // again without privileges.
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &earlier_);
        earlier_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = earlier_;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Limit and signal handler both belong to the whole process and would otherwise make later
    // tests fail.
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &earlier_);
        std::signal(SIGXFSZ, earlier_handler_);
    }

private:
    rlimit earlier_{};
    void (*earlier_handler_)(int) = nullptr;
};

struct write_error_case {
    const char* name;
    std::function<int(part_file&)> act;
};
void PrintTo(const write_error_case& row, std::ostream* out) { *out << row.name; }

class WriteError : public testing::TestWithParam<write_error_case> {};

constexpr uint64_t size_limit = 64 * 1024;

TEST_P(WriteError, IsReported) {
    temp_dir folder;
    part_file part(folder.file("Kitten.flv"));
    // Started over before the limit is set, so the part already has its full length and only the
    // call in the row can fail.
    part.start_over(1024 * 1024, validator_kind::etag, "\"f\"");
    int error = 0;
    {
        // The inner block ends the limit before the result is checked, so that it does not cover
        // googletest's own output.
        const file_size_limit limit(size_limit);
        error = GetParam().act(part);
    }
    EXPECT_EQ(error, EFBIG) << error_text(error);
}

// The rows meet the limit in different places: a write wholly behind it, a write across it, a
// checkpoint, whose slots lie behind the 1 MiB body, and a new start with a body of 128 KiB, twice
// the limit.
INSTANTIATE_TEST_SUITE_P(
    FileTooLarge, WriteError,
    testing::Values(write_error_case{"write_past_the_limit",
                                     [](part_file& p) {
                                         const std::string bytes = body({2 * size_limit, 2 * size_limit + 1000});
                                         return p.write_at(2 * size_limit, bytes.data(), bytes.size());
                                     }},
                    // The first bytes fit: a short write, then the error.
                    write_error_case{"write_across_the_limit",
                                     [](part_file& p) {
                                         // The write covers 65436 to 65636 around the limit of
                                         // 65536. The first 100 bytes fit and the system reports a
                                         // short write; going on with the rest then gives EFBIG,
                                         // which must be returned although some bytes were stored.
                                         const std::string bytes = body({size_limit - 100, size_limit + 100});
                                         const int error = p.write_at(size_limit - 100, bytes.data(), bytes.size());
                                         EXPECT_EQ(read_at(p.path(), size_limit - 100, 100), bytes.substr(0, 100));
                                         return error;
                                     }},
                    write_error_case{"checkpoint",
                                     [](part_file& p) { return p.checkpoint(); }},
                    write_error_case{"start_over",
                                     [](part_file& p) {
                                         // start_over reports failure by throwing, unlike the
                                         // calls above, so the code is taken out of the exception.
                                         // Returning 0 when nothing is thrown makes the row fail.
                                         try {
                                             p.start_over(2 * size_limit, validator_kind::etag, "\"g\"");
                                         } catch (const std::system_error& error) {
                                             return error.code().value();
                                         }
                                         return 0;
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A child writes pieces in random order and checkpoints until it is killed.
[[noreturn]] void write_until_killed(const std::string& target, uint64_t total, uint64_t chunk, int report,
                                     unsigned seed) {
    // This runs in a forked copy of the test program, so no exception and no return may lead back
    // into it: it would go on with the parent's tests and remove the parent's folder. Each way out
    // is an _exit with a code of its own, which the parent prints.
    try {
        part_file part(target);
        part.start_over(total, validator_kind::etag, "\"child\"");
        std::vector<uint64_t> order(total / chunk);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        for (size_t n = 0;; ++n) {
            // The index wraps, so after all pieces are written the child starts again with the
            // same bytes at the same places and keeps busy until it is killed.
            const byte_range range{order[n % order.size()] * chunk, order[n % order.size()] * chunk + chunk};
            const std::string bytes = body(range);
            if (part.write_at(range.begin, bytes.data(), bytes.size()) != 0)
                _exit(2);
            part.mark_done(range);
            // After every fourth piece the child makes a checkpoint and then reports the count. In
            // this order a reported number is already recorded, so the parent may insist on
            // finding at least that much.
            if (n % 4 == 3) {
                if (part.checkpoint() != 0)
                    _exit(3);
                const uint64_t done = part.done_bytes();
                if (write(report, &done, sizeof done) != sizeof done)
                    _exit(4);
            }
        }
    } catch (...) {
        _exit(5);
    }
}

class KilledWriter : public testing::TestWithParam<int> {};

TEST_P(KilledWriter, LeavesAStateWhoseBytesAreAllThere) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    const uint64_t chunk = 64 * 1024;
    const uint64_t total = 256 * chunk;
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    unique_fd from_child(pipe_ends[0]);
    unique_fd to_parent(pipe_ends[1]);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        write_until_killed(target, total, chunk, to_parent.get(), static_cast<unsigned>(GetParam()));
    // The parent gives up its own writing end. Otherwise the pipe would stay open after the
    // child's death, and the read below could not see its end.
    to_parent.reset();

    uint64_t reported = 0;
    bool heard = true;
    for (int n = 0; n < GetParam() && heard; ++n) {
        // Waits at most 20 seconds for each report. A child that ended early closes the pipe, so
        // the read gives 0 bytes and the loop stops.
        pollfd ready{from_child.get(), POLLIN, 0};
        heard = poll(&ready, 1, 20000) == 1 && read(from_child.get(), &reported, sizeof reported) == sizeof reported;
    }
    kill(child, SIGKILL);
    int status = 0;
    // Reaped before anything is asserted about the reports, so a failure leaves no child behind;
    // it also makes sure the child's descriptors are closed before the part is opened here.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(heard) << "the writer stopped reporting";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;

    const part_file part(target);
    ASSERT_TRUE(part.recorded());
    EXPECT_EQ(part.recorded()->total, total);
    EXPECT_EQ(part.recorded()->validator, "\"child\"");
    // At least, not exactly: the child may have made another checkpoint between the last report
    // that was read and the kill.
    EXPECT_GE(bytes_in(part.recorded()->done), reported);
    EXPECT_EQ(first_wrong_byte(part.path(), part.recorded()->done), std::nullopt);
}

// The number is both the count of reports to wait for and the seed of the order. After 90 reports
// the child has made 360 writes, more than the 256 pieces, so that row also covers rewriting a
// finished body.
INSTANTIATE_TEST_SUITE_P(AfterCheckpoints, KilledWriter, testing::Values(1, 7, 30, 90),
                         [](const auto& info) { return "after_" + std::to_string(info.param); });

}  // namespace

namespace {

// The calls of the system, with the lock answering `error` instead.
part_file_calls lock_failing_with(int error) {
    part_file_calls calls = system_calls();
    calls.lock = [error](int) { return error; };
    return calls;
}

// A download that ends between another's opening of the part and its lock: the second must not take the
// finished video for its part.
TEST(PartFile, ANameRenamedBeforeTheLockIsOpenedAgain) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    std::optional<part_file> first(std::in_place, target);
    first->start_over(100000, validator_kind::etag, "\"first\"");
    write_range(*first, {0, 100000});
    part_file_calls calls = system_calls();
    const auto lock = calls.lock;
    // Stands in for the race: the second part has opened the name but not yet locked it when the
    // first one commits. The file it holds is then the finished video. The reset makes this happen
    // once, so a further lock on the newly opened file goes straight through.
    calls.lock = [&](int fd) {
        if (first) {
            EXPECT_EQ(first->commit(), 0);
            first.reset();
        }
        return lock(fd);
    };
    part_file second(target, calls);
    // No state means that the second got a new, empty part, and not the file that now carries the
    // target's name.
    EXPECT_FALSE(second.recorded());
    second.start_over(5000, validator_kind::etag, "\"second\"");
    write_range(second, {0, 5000});
    EXPECT_EQ(read_file(target).size(), 100000u);
    EXPECT_EQ(first_wrong_byte(target, {{0, 100000}}), std::nullopt);
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"Kitten.flv", "Kitten.flv.part"}));
}

TEST(PartFile, APartLockedByAnotherIsRefusedAndLeftAsItWas) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    make_checkpointed_part(target, 70000);
    const std::string before = read_file(target + ".part");
    try {
        // EWOULDBLOCK is the answer when another holds the lock. It has to end the opening before
        // anything is changed, which the comparison of the bytes below shows.
        part_file part(target, lock_failing_with(EWOULDBLOCK));
        ADD_FAILURE() << "opened " << part.path();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("is being downloaded already"), std::string::npos) << error.what();
    }
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Kitten.flv.part"});
    EXPECT_EQ(read_file(target + ".part"), before);
}

class LockUnavailable : public testing::TestWithParam<int> {};

// A file system without locks (or one out of them) still downloads, without the lock.
TEST_P(LockUnavailable, GoesOnWithoutTheLock) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    // Any lock error of this group is passed over, unlike EWOULDBLOCK, and the part then works as
    // usual up to the commit.
    part_file part(target, lock_failing_with(GetParam()));
    part.start_over(3000, validator_kind::etag, "\"n\"");
    write_range(part, {0, 3000});
    ASSERT_EQ(part.commit(), 0);
    EXPECT_EQ(read_file(target), body({0, 3000}));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"Kitten.flv"});
}

// strerrorname_np is a glibc extension that gives the name of the constant, such as ENOLCK, which
// is also allowed as a test name.
INSTANTIATE_TEST_SUITE_P(Errors, LockUnavailable, testing::Values(ENOLCK, EINVAL, EBADF),
                         [](const auto& info) { return std::string(strerrorname_np(info.param)); });

// What the target and the part held at each sync of a commit.
struct sync_seen {
    std::string target;
    uint64_t part_size = 0;
};

TEST(PartFile, CommitMakesTheBodyDurableBeforeTheRename) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    write_file(target, "the earlier copy");
    std::vector<sync_seen> seen;
    // start_over may sync as well, so only syncs made while this is set are noted.
    bool committing = false;
    part_file_calls calls = system_calls();
    const auto sync = calls.sync_data;
    calls.sync_data = [&](int fd) {
        if (committing) {
            struct stat st {};
            fstat(fd, &st);
            // Notes the target's content and the part's length at the moment of the sync, which is
            // how the test learns the order of steps inside commit.
            seen.push_back({read_file(target), static_cast<uint64_t>(st.st_size)});
        }
        return sync(fd);
    };
    part_file part(target, calls);
    part.start_over(200000, validator_kind::etag, "\"d\"");
    write_range(part, {0, 200000});
    committing = true;
    ASSERT_EQ(part.commit(), 0);
    ASSERT_FALSE(seen.empty()) << "the body was never synced";
    // The last sync must have seen the old target and a part of exactly 200000 bytes. That fixes
    // the order: cut the slots away, sync, then rename. Renaming first could leave a target with
    // missing bytes after a power cut.
    EXPECT_EQ(seen.back().target, "the earlier copy");
    EXPECT_EQ(seen.back().part_size, 200000u) << "synced before the state was cut away";
    EXPECT_EQ(read_file(target), body({0, 200000}));
}

TEST(PartFile, ACommitWhoseSyncFailsKeepsTheEarlierCopyAndThePart) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    write_file(target, "the earlier copy");
    bool failing = false;
    part_file_calls calls = system_calls();
    const auto sync = calls.sync_data;
    calls.sync_data = [&](int fd) { return failing ? EIO : sync(fd); };
    {
        part_file part(target, calls);
        part.start_over(90000, validator_kind::etag, "\"e\"");
        write_range(part, {0, 90000});
        // Set after the writes, so that starting over succeeds and the commit is what meets the
        // error.
        failing = true;
        EXPECT_EQ(part.commit(), EIO);
    }
    EXPECT_EQ(read_file(target), "the earlier copy");
    const part_file part(target);
    ASSERT_TRUE(part.recorded());
    // The failed commit must leave a readable state behind, so the finished body is not downloaded
    // again.
    EXPECT_EQ(part.recorded()->done, (ranges{{0, 90000}}));
}

// Both state slots have their blocks from the start, so a full disk cannot keep the next state from being written.
TEST(PartFile, StartingOverAllocatesBothStateSlots) {
    temp_dir folder;
    part_file part(folder.file("Kitten.flv"));
    part.start_over(1u << 20, validator_kind::etag, "\"a\"");
    struct stat st {};
    ASSERT_EQ(stat(part.path().c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. A file that
    // was merely lengthened would have the size but not the blocks.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 2 * part_file::slot_size);
}

}  // namespace

namespace {

struct planted_case {
    const char* name;
    // Plants something at `part` beside the target; `elsewhere` is a file of the user's own in the same folder.
    std::function<void(const std::string& part, const std::string& elsewhere)> plant;
    bool continued;
};
void PrintTo(const planted_case& row, std::ostream* out) { *out << row.name; }

class PlantedPart : public testing::TestWithParam<planted_case> {};

// Only a part of our own is continued; anything else is renamed aside, never written through or removed.
TEST_P(PlantedPart, IsContinuedOnlyWhenItIsOurs) {
    temp_dir folder;
    const std::string target = folder.file("Video.flv");
    const std::string part_name = target + ".part";
    const std::string elsewhere = folder.file("elsewhere");
    write_file(elsewhere, "the user's own file");
    GetParam().plant(part_name, elsewhere);
    struct stat planted {};
    // lstat looks at the planted thing itself and does not follow it if it is a link.
    ASSERT_EQ(lstat(part_name.c_str(), &planted), 0);

    part_file part(target);
    struct stat aside {};
    const bool set_aside = lstat((part_name + ".set-aside").c_str(), &aside) == 0;
    if (GetParam().continued) {
        EXPECT_TRUE(part.recorded());
        EXPECT_FALSE(set_aside);
        return;
    }
    EXPECT_FALSE(part.recorded());
    EXPECT_TRUE(part.created());
    ASSERT_TRUE(set_aside);
    // The same inode under the new name shows that the planted thing was renamed, not copied or
    // made anew.
    EXPECT_EQ(aside.st_ino, planted.st_ino);
    part.start_over(3000, validator_kind::etag, "\"p\"");
    write_range(part, {0, 3000});
    ASSERT_EQ(part.commit(), 0);
    struct stat made {};
    ASSERT_EQ(lstat(target.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(first_wrong_byte(target, {{0, 3000}}), std::nullopt);
    // Had the part been written through the link or the second name, the user's file would hold
    // video bytes now; in the same way the dangling link would have created "nowhere".
    EXPECT_EQ(read_file(elsewhere), "the user's own file");
    EXPECT_FALSE(file_exists(folder.file("nowhere")));
}

void own_part_with_mode(const std::string& part, mode_t mode) {
    // Takes off the 5 characters of ".part", since the helper wants the target's name. The mode is
    // set by chmod afterwards because the umask does not affect it.
    make_checkpointed_part(part.substr(0, part.size() - 5), 50000);
    ASSERT_EQ(chmod(part.c_str(), mode), 0);
}

// Group write permission alone does not disqualify a part, as the last row shows, but write
// permission for others does. A second name does too, since writing to the part would change the
// file under that name as well.
INSTANTIATE_TEST_SUITE_P(
    Files, PlantedPart,
    testing::Values(
        planted_case{"link_to_a_file",
                     [](const std::string& p, const std::string& e) { ASSERT_EQ(symlink(e.c_str(), p.c_str()), 0); },
                     false},
        planted_case{"dangling_link",
                     [](const std::string& p, const std::string& e) {
                         const std::string nowhere = e.substr(0, e.rfind('/')) + "/nowhere";
                         ASSERT_EQ(symlink(nowhere.c_str(), p.c_str()), 0);
                     },
                     false},
        planted_case{"foreign_owner",
                     [](const std::string& p, const std::string&) {
                         own_part_with_mode(p, 0666);
                         // Giving a file to another owner needs privileges an ordinary user lacks
                         // on Linux, so this row depends on who runs the tests.
                         ASSERT_EQ(chown(p.c_str(), 12345, 12345), 0);
                     },
                     false},
        planted_case{"second_name",
                     [](const std::string& p, const std::string& e) {
                         own_part_with_mode(p, 0644);
                         ASSERT_EQ(unlink(e.c_str()), 0);
                         // From here on the user's file and the part are one file with two names.
                         // The text of 19 characters is put back and the file cut to it, so the
                         // comparison at the end of the test holds.
                         ASSERT_EQ(link(p.c_str(), e.c_str()), 0);
                         write_over(e, 0, "the user's own file");
                         ASSERT_EQ(truncate(e.c_str(), 19), 0);
                     },
                     false},
        planted_case{"writable_by_others", [](const std::string& p, const std::string&) { own_part_with_mode(p, 0646); },
                     false},
        planted_case{"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                     false},
        planted_case{"own_group_writable",
                     [](const std::string& p, const std::string&) { own_part_with_mode(p, 0664); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartFile, ASecondSetAsideKeepsTheFirst) {
    temp_dir folder;
    const std::string target = folder.file("Video.flv");
    write_file(target + ".part.set-aside", "set aside before");
    ASSERT_EQ(symlink("nowhere", (target + ".part").c_str()), 0);
    const std::string out = printed([&] { part_file part(target); });
    EXPECT_EQ(read_file(target + ".part.set-aside"), "set aside before");
    char link_text[32] = {};
    // readlink adds no terminator and returns the length, 7 for "nowhere". The buffer is zeroed
    // and one byte is held back, so the text is always terminated.
    EXPECT_EQ(readlink((target + ".part.set-aside-2").c_str(), link_text, sizeof link_text - 1), 7);
    EXPECT_EQ(out, target + ".part cannot be continued safely; it was renamed to " + target +
                       ".part.set-aside-2 and the download starts anew\n");
}

// Lets a test play a restart: the same files are opened again under another boot id.
part_file_calls booted(const std::string& boot_id) {
    part_file_calls calls = system_calls();
    calls.boot_id = boot_id;
    return calls;
}

ranges recorded_in(const std::string& target, const std::string& boot_id) {
    const part_file part(target, booted(boot_id));
    // Without a state this gives one empty range, which differs from the empty list of a state
    // that claims nothing.
    return part.recorded() ? part.recorded()->done : ranges{{0, 0}};
}

// A state recorded without a sync counts after a kill, never after a restart that may have lost its bytes.
TEST(PartFile, AStateRecordedWithoutASyncIsTrustedOnlyInItsOwnBoot) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    {
        part_file part(target, booted("first boot"));
        part.start_over(500000, validator_kind::etag, "\"b\"");
        write_range(part, {0, 100000});
        ASSERT_EQ(part.checkpoint(), 0);
        write_range(part, {100000, 200000});
        ASSERT_EQ(part.record(), 0);
        write_range(part, {200000, 250000});
        ASSERT_EQ(part.record(), 0);
    }
    EXPECT_EQ(recorded_in(target, "first boot"), (ranges{{0, 250000}}));
    // The checkpoint was synced and counts in any boot. The two records after it carry the first
    // boot's id and no longer count, so 100000 is left. It also shows that the second record did
    // not take the checkpoint's slot.
    EXPECT_EQ(recorded_in(target, "second boot"), (ranges{{0, 100000}}));
    EXPECT_EQ(recorded_in(target, ""), (ranges{{0, 100000}}));
    // The restart is only played, so the bytes are all there; what is tested is which state gets
    // chosen, not what a disk lost.
    EXPECT_EQ(first_wrong_byte(target + ".part", {{0, 250000}}), std::nullopt);
}

// Going on after a kill or after a restart, records keep away from the last synced state until a checkpoint.
TEST(PartFile, RecordsNeverOverwriteTheLastSyncedState) {
    temp_dir folder;
    const std::string target = folder.file("Kitten.flv");
    const auto go_on = [&](const std::string& boot_id, byte_range piece) {
        part_file part(target, booted(boot_id));
        ASSERT_TRUE(part.recorded());
        part.resume();
        write_range(part, piece);
        ASSERT_EQ(part.record(), 0);
        // The second record is the point: if records simply alternated between the two slots, this
        // one would overwrite the synced state.
        ASSERT_EQ(part.record(), 0);
    };
    {
        part_file part(target, booted("first boot"));
        part.start_over(500000, validator_kind::etag, "\"b\"");
        write_range(part, {0, 100000});
        ASSERT_EQ(part.checkpoint(), 0);
    }
    go_on("first boot", {100000, 150000});
    EXPECT_EQ(recorded_in(target, "first boot"), (ranges{{0, 150000}}));
    go_on("first boot", {150000, 200000});
    // In the second boot the records up to 200000 do not count, so the part goes on from 100000
    // and its own record reaches 120000. A third boot must still find 100000.
    go_on("second boot", {100000, 120000});
    EXPECT_EQ(recorded_in(target, "second boot"), (ranges{{0, 120000}}));
    EXPECT_EQ(recorded_in(target, "third boot"), (ranges{{0, 100000}}));
    {
        part_file part(target, booted("third boot"));
        part.resume();
        write_range(part, {100000, 300000});
        // This checkpoint moves the synced state on from 100000 to 300000, and the records that
        // follow have to leave the new one alone instead.
        ASSERT_EQ(part.checkpoint(), 0);
    }
    go_on("third boot", {300000, 310000});
    EXPECT_EQ(recorded_in(target, "fourth boot"), (ranges{{0, 300000}}));
}

TEST(PartFile, KnowsTheBootOfThisSystem) {
    const std::string id = system_calls().boot_id;
    // The kernel's file ends in a line break; the id itself is the 36 characters before it, 32 hex
    // digits and 4 hyphens.
    EXPECT_EQ(id, read_file("/proc/sys/kernel/random/boot_id").substr(0, 36));
    EXPECT_EQ(id.size(), 36u);
}

}  // namespace

namespace {

TEST(PartFile, APartWithTheLongestNameIsSetAsideWithinTheNameLimit) {
    temp_dir folder;
    // 251 letters and ".flv" make 255 bytes, the longest name common Linux file systems take, so
    // any suffix has to displace letters.
    const std::string target = folder.file(std::string(251, 'n') + ".flv");
    const std::string part_name = part_path_for(target);
    ASSERT_EQ(symlink("nowhere", part_name.c_str()), 0);
    part_file part(target);
    EXPECT_TRUE(part.created());
    // Both derived names are cut to 255 as well: 245 letters with the 10 characters of
    // ".set-aside", and 250 letters with the 5 of ".part". Without the cut the rename would fail
    // with ENAMETOOLONG.
    const std::string aside = std::string(255 - 10, 'n') + ".set-aside";
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{aside, std::string(250, 'n') + ".part"}));
}

}  // namespace
