#include "video_pipeline.h"

#include "canned_services.h"
#include "download_support.h"
#include "fake_server.h"
#include "files/file_origin.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

using namespace klipsa;
using namespace klipsa::testing_support;
using namespace std::chrono_literals;
using step = video_step;

namespace {

// Every step with what was known then, every fraction and every look at the counters.
class recording_view final : public video_view {
public:
    void show(video_step s, const video_facts& facts) override {
        steps.push_back(s);
        facts_at[s] = facts;
        if (on_step)
            on_step(s);
    }
    void show_fraction(double fraction) override { fractions.push_back(fraction); }
    void show_progress(const download_progress& now) override {
        looks.push_back(now);
        if (on_progress)
            on_progress(now);
    }

    std::vector<video_step> steps;
    std::map<video_step, video_facts> facts_at;
    std::vector<double> fractions;
    std::vector<download_progress> looks;
    std::function<void(video_step)> on_step;
    std::function<void(const download_progress&)> on_progress;
};

// Waits 2 ms a turn; a wait that lasts too long fails the test and sets the
// stop, so the workers end and the test does too.
class counting_wait final : public worker_wait {
public:
    explicit counting_wait(std::atomic<bool>& stop) : stop_(stop) {}
    void until(const std::function<bool()>& done, wait_kind kind, const std::function<void()>& step) override {
        ++calls[kind];
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline && !stop_.exchange(true))
                ADD_FAILURE() << "a wait of the pipeline did not end";
            std::this_thread::sleep_for(2ms);
            if (step)
                step();
        }
    }
    std::map<wait_kind, int> calls;

private:
    std::atomic<bool>& stop_;
};

class fixed_choices final : public video_choices {
public:
    download_options download() override { return quick_options(); }
    bool convert_after_download() override { return convert; }
    std::string converted_extension() override { return ".copy"; }
    std::string converter_command() override { return command; }
    bool delete_after_converting() override { return delete_source; }

    bool convert = false;
    std::string command = "cp %i %o";
    bool delete_source = false;
};

class Pipeline : public testing::Test {
protected:
    Pipeline() {
        fake::add_canned_services(server_, server_.address());
        fake::add_file_faults(server_);
        // Page addresses of the form /watch?v=ID lead to server_'s `links`, else to the canned files.
        server_.on("/get_video", [this](const fake::request& req, fake::reply_channel& channel) {
            const auto found = links_.find(req.param("video_id"));
            const std::string target = found != links_.end() ? found->second : "/files/" + req.param("video_id") + ".flv";
            if (target == "gone")
                channel.answer(404, "Not Found", {}, "");
            else
                channel.answer(303, "See Other", {{"Location", server_.url(target)}}, "");
        });
    }

    std::string watch(const std::string& id) const { return server_.url("/watch?v=" + id); }
    void link(const std::string& id, const std::string& target) { links_[id] = target; }

    // Runs one address through the pipeline with the fakes; the file goes into folder_.
    video_end run(const std::string& url, const std::string& folder = {}) {
        service_hosts hosts;
        hosts.video = server_.address();
        hosts.resolver = server_.address();
        video_pipeline pipeline({view, wait, choices, stop, hosts, quick_limits(), folder.empty() ? folder_.path() : folder});
        video_end end = video_end::unresolved;
        console = printed([&] { end = pipeline.run(url); });
        return end;
    }

    temp_dir folder_;
    fake::server server_;
    std::map<std::string, std::string> links_;
    std::atomic<bool> stop{false};
    recording_view view;
    counting_wait wait{stop};
    fixed_choices choices;
    std::string console;
};

const std::vector<video_step> fetched_steps = {step::resolving, step::resolved, step::saving,
                                               step::downloading, step::length_known, step::downloaded};

std::vector<video_step> then(std::vector<video_step> first, const std::vector<video_step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

TEST_F(Pipeline, FinishedVideoIsNamedFetchedAndTold) {
    link("abc123", "/files/a.flv?size=307712");
    EXPECT_EQ(run(watch("abc123")), video_end::fetched);
    EXPECT_EQ(view.steps, fetched_steps);
    const std::string path = folder_.file("Test video.flv");
    EXPECT_EQ(view.facts_at[step::saving].name, "Test video.flv");
    EXPECT_EQ(view.facts_at[step::saving].path, path);
    EXPECT_EQ(view.facts_at[step::length_known].filesize, 300);
    const download_progress last = view.facts_at[step::downloaded].progress;
    EXPECT_EQ(last.arrived, 307712u);
    EXPECT_EQ(last.total, std::optional<uint64_t>(307712));
    EXPECT_FALSE(view.facts_at[step::downloaded].why);
    EXPECT_TRUE(holds_video(path, 307712));
    EXPECT_EQ(folder_entries(folder_.path()), std::vector<std::string>{"Test video.flv"});
    EXPECT_GE(wait.calls[wait_kind::steady], 2) << "the resolver's and the length's";
    EXPECT_EQ(console, "") << "the core prints nothing of a video that went well";
}

// Two videos of one title keep a file each; the same page again replaces its own.
TEST_F(Pipeline, VideosOfOneTitleFromTwoPagesLandInTwoFiles) {
    link("abc123", "/files/a.flv?size=5000");
    link("def456", "/files/b.flv?size=7000");
    ASSERT_EQ(run(watch("abc123")), video_end::fetched);
    ASSERT_EQ(run(watch("def456")), video_end::fetched);
    EXPECT_EQ(view.facts_at[step::saving].name, "Test video (2).flv");
    EXPECT_EQ(view.facts_at[step::saving].path, folder_.file("Test video (2).flv"));
    ASSERT_EQ(run(watch("abc123")), video_end::fetched);
    EXPECT_EQ(view.facts_at[step::saving].name, "Test video.flv");
    EXPECT_EQ(folder_entries(folder_.path()), (std::vector<std::string>{"Test video (2).flv", "Test video.flv"}));
    EXPECT_TRUE(holds_video(folder_.file("Test video.flv"), 5000));
    EXPECT_TRUE(holds_video(folder_.file("Test video (2).flv"), 7000));
    EXPECT_EQ(page_recorded_at(folder_.file("Test video (2).flv")).page, watch("def456"));
}

TEST_F(Pipeline, TheBarFollowsTheBodyInTheProgressWait) {
    link("abc123", "/ranged/paced?size=200000&rate=400000");
    ASSERT_EQ(run(watch("abc123")), video_end::fetched);
    EXPECT_EQ(wait.calls[wait_kind::progress], 1);
    ASSERT_FALSE(view.fractions.empty());
    EXPECT_TRUE(std::is_sorted(view.fractions.begin(), view.fractions.end()));
    EXPECT_TRUE(std::any_of(view.fractions.begin(), view.fractions.end(), [](double f) { return f > 0 && f < 1; }));
    ASSERT_FALSE(view.looks.empty());
    EXPECT_TRUE(std::all_of(view.looks.begin(), view.looks.end(),
                            [](const download_progress& p) { return p.arrived == 0 || p.total == 200000u; }))
        << "a count is never measured against the placeholder";
}

struct unresolved_case {
    const char* name;
    const char* id;
    const char* printed;  // the site path's line
};

void PrintTo(const unresolved_case& row, std::ostream* out) { *out << row.name; }

class Unresolved : public Pipeline, public testing::WithParamInterface<unresolved_case> {};

TEST_P(Unresolved, EndsAfterTheResolverWithWhy) {
    const unresolved_case& row = GetParam();
    link("gone", "gone");
    EXPECT_EQ(run(watch(row.id)), video_end::unresolved);
    EXPECT_EQ(view.steps, (std::vector<video_step>{step::resolving, step::unresolved}));
    // The page itself was searched last, so its failure is the one shown.
    const failure_value& why = view.facts_at[step::unresolved].why;
    EXPECT_EQ(why.what, failure_kind::page_without_media);
    EXPECT_EQ(console, std::string(row.printed) + "\nNo video on this page: it may be built by a script, or protected\n")
        << "the resolver's own lines, and nothing more";
    EXPECT_TRUE(folder_entries(folder_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Unresolved,
    testing::Values(unresolved_case{"no_data_line", "nodata", "YouTube: data line not found"},
                    unresolved_case{"link_not_downloadable", "gone", "Video file not downloadable: 404 Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, FailedDownloadTellsWhyAndKeepsThePart) {
    link("abc123", "/fault/cut?size=100000&sent=5000");
    EXPECT_EQ(run(watch("abc123")), video_end::not_fetched);
    EXPECT_EQ(view.steps.back(), step::download_failed);
    const video_facts& facts = view.facts_at[step::download_failed];
    EXPECT_EQ(facts.why.what, failure_kind::cut_short);
    EXPECT_EQ(failure_words(facts.why), "Body cut short: 5000 of 100000 bytes");
    EXPECT_EQ(facts.progress.total, std::optional<uint64_t>(100000));
    EXPECT_FALSE(file_exists(folder_.file("Test video.flv")));
}

TEST_F(Pipeline, FileThatCannotBeMadeIsNotFetched) {
    EXPECT_EQ(run(watch("abc123"), folder_.file("missing")), video_end::not_fetched);
    EXPECT_EQ(view.steps, (std::vector<video_step>{step::resolving, step::resolved, step::saving, step::not_created}));
    const failure_value& why = view.facts_at[step::not_created].why;
    EXPECT_EQ(why.what, failure_kind::cannot_create);
    EXPECT_EQ(why.error, ENOENT);
    EXPECT_EQ(why.detail, folder_.file("missing") + "/Test video.flv");
}

TEST_F(Pipeline, StopReachesTheDownloadUnderWay) {
    link("abc123", "/ranged/stopped?size=2000000&rate=200000");
    view.on_progress = [&](const download_progress& now) {
        if (now.arrived > 0)
            stop = true;
    };
    EXPECT_EQ(run(watch("abc123")), video_end::stopped);
    EXPECT_EQ(view.steps.back(), step::download_stopped);
    EXPECT_LT(view.facts_at[step::download_stopped].progress.arrived, 2000000u);
    EXPECT_FALSE(file_exists(folder_.file("Test video.flv")));
    EXPECT_TRUE(file_exists(folder_.file("Test video.flv.part"))) << "kept for a later run";
}

TEST_F(Pipeline, StopReachesTheResolver) {
    server_.on("/clip/*", [](const fake::request&, fake::reply_channel& channel) { channel.stall(10s); });
    view.on_step = [&](video_step s) {
        if (s == step::resolving)
            stop = true;
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(server_.url("/clip/slow")), video_end::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(view.steps, (std::vector<video_step>{step::resolving, step::resolve_stopped}));
}

struct conversion_case {
    const char* name;
    const char* command;
    bool delete_source;
    video_end end;
    std::vector<video_step> last_steps;
    failure_kind what;
    std::vector<std::string> left;
};

void PrintTo(const conversion_case& row, std::ostream* out) { *out << row.name; }

class Conversion : public Pipeline, public testing::WithParamInterface<conversion_case> {};

TEST_P(Conversion, FollowsTheDownload) {
    const conversion_case& row = GetParam();
    link("abc123", "/files/a.flv?size=5000");
    choices.convert = true;
    choices.command = row.command;
    choices.delete_source = row.delete_source;
    EXPECT_EQ(run(watch("abc123")), row.end);
    EXPECT_EQ(view.steps, then(fetched_steps, row.last_steps));
    EXPECT_EQ(view.facts_at[view.steps.back()].why.what, row.what);
    EXPECT_EQ(folder_entries(folder_.path()), row.left);
    if (row.end == video_end::converted) {
        EXPECT_EQ(view.facts_at[step::converted].converted, folder_.file("Test video.copy"));
        EXPECT_TRUE(holds_video(folder_.file("Test video.copy"), 5000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Conversion,
    testing::Values(
        conversion_case{"converted", "cp %i %o", false, video_end::converted, {step::converting, step::converted},
                        failure_kind::none, {"Test video.copy", "Test video.flv"}},
        conversion_case{"converted_and_source_deleted", "cp %i %o", true, video_end::converted,
                        {step::converting, step::converted, step::source_deleted}, failure_kind::none,
                        {"Test video.copy"}},
        conversion_case{"program_fails", "false %i %o", true, video_end::conversion_failed,
                        {step::converting, step::conversion_failed}, failure_kind::converter_exit_code,
                        {"Test video.flv"}},
        conversion_case{"program_missing", "klipsa-no-such-program %i %o", true, video_end::conversion_failed,
                        {step::converting, step::converter_not_started}, failure_kind::converter_not_started,
                        {"Test video.flv"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, StopReachesTheConverter) {
    link("abc123", "/files/a.flv?size=5000");
    choices.convert = true;
    choices.command = "sleep 30";
    choices.delete_source = true;
    view.on_step = [&](video_step s) {
        if (s == step::converting)
            std::thread([this] {
                std::this_thread::sleep_for(100ms);
                stop = true;
            }).detach();
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(watch("abc123")), video_end::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(view.steps, then(fetched_steps, {step::converting, step::conversion_stopped}));
    EXPECT_EQ(folder_entries(folder_.path()), std::vector<std::string>{"Test video.flv"});
}

TEST_F(Pipeline, NoConversionStartsAfterAStop) {
    link("abc123", "/files/a.flv?size=5000");
    choices.convert = true;
    view.on_step = [&](video_step s) {
        if (s == step::downloaded)
            stop = true;
    };
    EXPECT_EQ(run(watch("abc123")), video_end::stopped);
    EXPECT_EQ(view.steps, fetched_steps);
}

}  // namespace
