#pragma once

#include "rules/byte_ranges.h"
#include "rules/connection_policy.h"
#include "settings/download_options.h"
#include "failure/failure.h"
#include "files/part_file.h"
#include "work/worker_end.h"
#include "rules/piece_table.h"
#include "download/ranged_connection.h"
#include "rules/rate_limit.h"
#include "http/time_limits.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace klipsa {

// The worker's published fields, written only by the transfer loop.
struct download_counters {
    std::atomic<uint64_t>& arrived;
    std::atomic<uint64_t>& length;
    std::atomic<int>& attempt;
    // steady_clock milliseconds of the next try while every connection waits; 0 otherwise.
    std::atomic<int64_t>& retry_at;
    const std::atomic<bool>& stop;
    // The bytes of an earlier run's part within `arrived`, once the server has confirmed them; written before it.
    std::atomic<uint64_t>& resumed;
};

struct download_outcome {
    worker_state end = worker_state::failed;  // never running
    failure_value failed;                     // what ended it, unless it finished
};

// Drives the requests of one download on the worker's thread through one
// libcurl multi handle: the first answer tells the file, then the rest is
// split over up to `connections` ranged requests, each retried on its own.
class segmented_download final : private connection_owner {
public:
    segmented_download(std::string url, part_file& part, const download_options& options, const time_limits& limits,
                       std::string agent, download_counters counters);
    ~segmented_download();
    segmented_download(const segmented_download&) = delete;
    segmented_download& operator=(const segmented_download&) = delete;

    download_outcome run();

private:
    using clock = std::chrono::steady_clock;
    // A connection and the piece it fetches; `then` the piece its answer goes on with past a trial's bytes.
    struct holder {
        piece_table::id piece = 0;
        std::optional<piece_table::id> then;
        std::unique_ptr<ranged_connection> connection;
        uint64_t high_water_at_start = 0;
        uint64_t received_at_start = 0;
    };

    bool take_answer(const ranged_connection& connection, const response_head& head, attempt_report& report) override;
    bool take_first_answer(const ranged_connection& connection, const response_head& head, attempt_report& report);
    bool may_receive(size_t size) override;
    void received(size_t size) override;
    int write_at(uint64_t offset, const char* data, size_t size) override;

    void start_fresh(clock::time_point when, int failures_in_a_row = 0, int spent = 0);
    void launch_due(clock::time_point now);
    void resume_paused(clock::time_point now);
    int poll_timeout(clock::time_point now);
    void settle(piece_table::id id, CURLcode code, clock::time_point now);
    void retry_later(piece_table::id id, const attempt_report& report, bool progress, clock::time_point now);
    void spread(clock::time_point now);
    size_t most_connections() const;
    void follow_ramp(clock::time_point now);
    void apply(const request_cut& cut);
    void take_passes();
    void hand_over(piece_table::id idle, clock::time_point now);
    uint64_t next_request_length(piece_table::id id) const;
    void learn_pace(piece_table::id id, const ranged_connection& connection);
    holder* holder_of(piece_table::id id);
    void drop_connection(piece_table::id id);
    void drop_all();
    void track_holders();
    void record_written();
    void publish_wait(clock::time_point now);
    void publish_attempt();
    bool resumable() const;
    uint64_t brought_by(const holder& h) const;
    failure_value failure_for(const ranged_connection* connection, const attempt_report& report) const;
    download_outcome end_with(worker_state end, failure_value failed);

    const std::string url_;
    part_file& part_;
    const download_options options_;
    const time_limits limits_;
    const std::string agent_;
    download_counters counters_;
    struct multi_deleter {
        void operator()(CURLM* multi) const;
    };
    std::unique_ptr<CURLM, multi_deleter> multi_;
    piece_table pieces_;
    std::vector<holder> holders_;
    rate_limit limit_;
    // How many connections run, and how the file is shared over them.
    connection_policy policy_;
    size_t resume_from_ = 0;  // the paused connection resumed first next time, in turn for fairness
    bool identity_known_ = false;
    file_identity identity_;
    bool confirming_resume_ = false;
    bool need_spread_ = false;
    bool start_over_ = false;
    bool ranges_refused_ = false;
    // Pieces whose last range was answered with the whole file: the next answer of that kind is read through.
    std::set<piece_table::id> read_whole_next_;
    // Pieces whose last request was cut after it had brought bytes: the next one opens a connection of its own.
    std::set<piece_table::id> new_connection_next_;
    int start_overs_ = 0;
    uint64_t arrived_ = 0;  // what has come in this run, counting a resumed part whole
    uint64_t high_water_ = 0;
    uint64_t received_ = 0;  // every byte any connection brought in this run
    failure_value failure_;
    clock::time_point next_checkpoint_{};
    clock::time_point next_record_{};
};

}  // namespace klipsa
