// What a download leaves on the disk when things go wrong around it: a full
// disk, a killed process, a name that another download or a stranger uses.
#include "download/download.h"
#include "files/part_file.h"

#include "canned_services.h"
#include "download_support.h"
#include "fake_server.h"
#include "small_disk.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

using namespace klipsa;
using namespace klipsa::testing_support;
using namespace std::chrono_literals;

namespace {

fake::server* const files = &file_server();

constexpr uint64_t mib = 1u << 20;

// One connection makes the bytes arrive in order, so the amounts below do not depend on how a file
// is shared out.
download_options one_connection() {
    download_options options = quick_options();
    options.connections = 1;
    return options;
}

// The bytes the part's state claims, or none when it has no state.
std::optional<uint64_t> recorded_bytes(const std::string& target) {
    // Opening the part for the target reads back its recorded state; the ranges in it are
    // half-open, and their sizes add up to the bytes that a resume may skip.
    const part_file part(target);
    if (!part.recorded())
        return std::nullopt;
    uint64_t sum = 0;
    for (const byte_range& range : part.recorded()->done)
        sum += range.size();
    return sum;
}

}  // namespace

// The disk fills before the first checkpoint: what came stays resumable, and a later run fetches only the rest.
TEST(Durability, AFullDiskKeepsThePartResumable) {
    temp_dir folder;
    const uint64_t size = 8 * mib;
    const std::string url = ranged_url("disk-full", size);
    // A non-empty return tells why no small disk could be set up, and the test is then skipped. A
    // fatal assertion inside the lambda leaves the lambda alone.
    const std::string problem = with_small_disk(folder.path(), 6 * mib, [&] {
        download_options options = one_connection();
        // Far longer than the transfer takes, so the state found afterwards was not written by the
        // timer.
        options.checkpoint_interval = 60s;
        const std::string target = folder.file("f.flv");
        const download_result full = fetch(url, target, options);
        EXPECT_EQ(full.state, worker_state::failed);
        EXPECT_NE(full.failure.find("No space left on device"), std::string::npos) << full.failure;
        ASSERT_EQ(folder_entries(folder.path()), std::vector<std::string>{"f.flv.part"});
        const std::optional<uint64_t> kept = recorded_bytes(target);
        ASSERT_TRUE(kept.has_value());
        EXPECT_GE(*kept, 4 * mib);

        ASSERT_EQ(resize_small_disk(folder.path(), 32 * mib), "");
        const uint64_t before = settled_fetched("disk-full");
        const download_result again = fetch(url, target, options);
        ASSERT_EQ(again.state, worker_state::finished) << again.failure;
        EXPECT_TRUE(holds_video(target, size));
        // Holds the second run to what the record lacks. With 5 MiB kept of 8, it may fetch 3 MiB
        // plus 64 KiB for headers and small overlaps.
        EXPECT_LE(fetched("disk-full") - before, size - *kept + 64 * 1024);
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
}

// A process killed at 4 MiB/s, with the usual interval between synced checkpoints, loses at most a second.
TEST(Durability, AKilledDownloadLosesLessThanASecond) {
    temp_dir folder;
    const uint64_t rate = 4 * mib;
    const std::string url = ranged_url("killed-at-rate", 48 * mib, "&rate=" + std::to_string(rate));
    const std::string target = folder.file("k.flv");
    // The child gets the default checkpoint interval as a number, so the test follows the default
    // if that changes.
    std::vector<std::string> words{KLIPSA_DOWNLOAD_CHILD, url, target, "1",
                                   std::to_string(download_options{}.checkpoint_interval.count())};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const uint64_t earlier = fetched("killed-at-rate");
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Before the first synced checkpoint is due.
    const bool came = wait_until([&] { return fetched("killed-at-rate") - earlier >= 7 * mib; }, 20s, 1ms);
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before its part is read, and it is reaped ahead of the assertions so
    // that none of them can leave it behind.
    waitpid(child, &status, 0);
    ASSERT_TRUE(came);
    ASSERT_TRUE(WIFSIGNALED(status));
    const uint64_t sent = fetched("killed-at-rate") - earlier;
    const std::optional<uint64_t> kept = recorded_bytes(target);
    ASSERT_TRUE(kept.has_value());
    // The min keeps the unsigned difference from wrapping should more be recorded than was counted
    // as sent. With 7 MiB sent, at least 3 MiB must be on record.
    EXPECT_LE(sent - std::min(sent, *kept), rate) << *kept << " of " << sent << " bytes were recorded";
}

// Another download may rename its part onto the name at any moment: looking at the name must not make it.
TEST(Durability, CheckingTheTargetNeverCreatesIt) {
    temp_dir folder;
    // The watch is set before the worker exists, so even a file that is made and removed at once
    // leaves events behind, which a look at the folder afterwards would miss.
    const unique_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(inotify_add_watch(watch.get(), folder.path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    { fdownload worker(ranged_url("probe", 1000), folder.file("v.flv")); }
    std::vector<std::string> touched;
    // The kernel writes whole event structures into this buffer, so it needs their alignment.
    alignas(inotify_event) char events[4096];
    // Each read may return several records of varying length, a header plus len bytes of name,
    // hence the step. The non-blocking descriptor makes read fail once the queue is empty, which
    // ends the loop.
    for (ssize_t got; (got = read(watch.get(), events, sizeof events)) > 0;)
        for (char* at = events; at < events + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            touched.emplace_back(reinterpret_cast<inotify_event*>(at)->name);
    EXPECT_EQ(std::count(touched.begin(), touched.end(), "v.flv"), 0) << "the target was made and removed";
}

TEST(Durability, APlantedLinkAsThePartIsSetAsideNeverWrittenThrough) {
    temp_dir folder;
    const std::string target = folder.file("Video.flv");
    const std::string victim = folder.file("victim.txt");
    write_file(victim, "someone else's file");
    ASSERT_EQ(symlink(victim.c_str(), (target + ".part").c_str()), 0);
    download_result result;
    const std::string out = printed([&] { result = fetch(ranged_url("planted-link", 300000), target); });
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(read_file(victim) == "someone else's file") << "written through the link";
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report a regular file even if
    // the target were still the planted link.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(holds_video(target, 300000));
    ASSERT_EQ(lstat((target + ".part.set-aside").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(out, target + ".part cannot be continued safely; it was renamed to " + target +
                       ".part.set-aside and the download starts anew\n");
}

// A stranger's part that looks like one of ours could splice their bytes into the video.
TEST(Durability, AForeignPartIsNotContinued) {
    temp_dir folder;
    const uint64_t size = 300000;
    const std::string target = folder.file("Video.flv");
    {
        part_file part(target);
        // The size and the entity tag are exactly those of the served file, so nothing but the
        // owner and mode set below tells this part from a resumable one.
        part.start_over(size, validator_kind::etag, "\"foreign-part-v1-" + std::to_string(size) + "\"");
        // Filler that differs from the video, so a continued part would show up in the content
        // check.
        const std::string planted(size / 2, 'X');
        ASSERT_EQ(part.write_at(0, planted.data(), planted.size()), 0);
        part.mark_done({0, size / 2});
        ASSERT_EQ(part.checkpoint(), 0);
    }
    // Giving a file to another user takes root privileges on Linux, so this test has to run with
    // them.
    ASSERT_EQ(chown((target + ".part").c_str(), 12345, 12345), 0);
    ASSERT_EQ(chmod((target + ".part").c_str(), 0666), 0);
    const download_result result = fetch(ranged_url("foreign-part", size), target);
    ASSERT_EQ(result.state, worker_state::finished) << result.failure;
    EXPECT_TRUE(holds_video(target, size));
    // An If-Range header would mean that the download took over the planted validator.
    for (const fake::request& r : requests_for("foreign-part"))
        EXPECT_EQ(r.header("If-Range"), "") << r.head;
    struct stat st {};
    ASSERT_EQ(stat((target + ".part.set-aside").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
}
