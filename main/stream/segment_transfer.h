#pragma once

#include "download/download.h"
#include "download/segmented_download.h"
#include "failure/failure.h"
#include "rules/connection_policy.h"
#include "rules/rate_limit.h"
#include "settings/download_options.h"
#include "stream/remux.h"
#include "stream/segment_request.h"
#include "stream/stream_plan.h"
#include "stream/stream_record.h"
#include "system/handles.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace klipsa {

// Segments that came early wait for those before them up to this many bytes, counting those in flight; past it
// no further segment starts until the next one to write has come. Those whose place in the part file is known (the
// lengths of all before them are) wait there, written as they come; the others in memory.
inline constexpr uint64_t held_segment_bytes = 24u << 20;

// The published fields of a stream download, written only by its transfer loop.
struct stream_counters {
    download_counters bytes;  // arrived, length (estimated until every segment has come), attempt, retry_at, stop
    std::atomic<uint64_t>& segments_done;
    std::atomic<uint64_t>& segments_total;
};

// Where one track's segments go: its part file, written strictly in order, and how far it is.
struct track_output {
    const stream_track* track = nullptr;
    std::vector<std::string> keys;  // the 16 bytes of each of the track's keys
    unique_fd fd;
    std::string path;
    uint64_t next = 0;        // the next segment to write
    uint64_t bytes = 0;       // written before it
    std::string first_bytes;  // of the first segment written, which tell the container
};

// Fetches the segments of the tracks over one libcurl multi handle, up to `connections` at once, each retried as
// the single-file download retries a piece, decrypted, and appended in order to its track's part file; every
// checkpoint syncs the data, then writes the record that claims it. The connections are kept from segment to
// segment, or renewed for each while new ones bring clearly more, as the single-file download judges it. A remux
// given, if any, is handed the first track's bytes as they are written.
class segment_transfer final : public byte_gate {
public:
    segment_transfer(std::vector<track_output>& outputs, const download_options& options, const fetch_setup& setup,
                     stream_counters counters, std::string record_path, stream_record record,
                     piped_remux* remux = nullptr);
    segment_transfer(const segment_transfer&) = delete;
    segment_transfer& operator=(const segment_transfer&) = delete;

    download_outcome run();

private:
    using clock = std::chrono::steady_clock;
    struct job {
        size_t track = 0;
        uint64_t index = 0;
        int failures = 0;
        int spent = 0;
        clock::time_point retry_at{};
        std::unique_ptr<segment_request> request;
        bool done = false;  // fetched and waiting, or written
        // A segment shared out over two connections: the first part's job fetches its bytes up to `length`, the
        // other's from `offset` to the end; each keeps what it brought until both are here.
        uint64_t offset = 0;
        std::optional<uint64_t> length;
        size_t other = SIZE_MAX;
        std::string part;
        uint64_t got = 0;     // the bytes it brought, once done
        bool placed = false;  // once done: they are written at their place, not kept in `part`
        // The segment's bytes in the part file, told by its first answer (or its range); on the segment's first job.
        uint64_t segment_bytes = UINT64_MAX;
    };
    // A segment fetched, waiting for those before it: in memory, or at its place in the part file.
    struct held_segment {
        std::string bytes;  // empty where placed
        uint64_t length = 0;
        bool placed = false;
    };

    bool may_receive(size_t size) override;
    void received(size_t size) override;
    // Where an answer tells its length, its body (and those after it) may go to their places before any of it comes:
    // one pass of libcurl can bring a whole segment.
    void head_taken() override;

    void launch_due(clock::time_point now);
    bool launchable(const job& j, clock::time_point now) const;
    void share_out(clock::time_point now);
    bool join_halves(size_t& id, std::string& body, bool& placed, uint64_t& length);
    void settle(size_t id, CURLcode code, clock::time_point now);
    void learn_pace(const segment_request& request, uint64_t bytes, bool out_of_order);
    void keep(size_t id, std::string bytes, bool placed, uint64_t length);
    job& first_job_of(size_t track, uint64_t index);
    std::optional<uint64_t> place_of(size_t track, uint64_t index);
    void place_waiting();
    bool write_ready();
    int checkpoint();
    void publish(bool final);
    uint64_t waiting() const;
    failure_value failure_for(const job& j, const attempt_report& report) const;

    std::vector<track_output>& outputs_;
    const download_options options_;
    const fetch_setup setup_;
    stream_counters counters_;
    const std::string record_path_;
    stream_record record_;
    piped_remux* remux_;
    curl_multi_ptr multi_;
    std::vector<job> jobs_;
    std::vector<size_t> first_job_;        // of each track
    std::map<size_t, held_segment> held_;  // by the index of the segment's first job
    uint64_t held_bytes_ = 0;
    bool ranges_refused_ = false;  // to a segment's second half
    size_t running_ = 0;
    rate_limit limit_;
    // Whether each segment goes on a new connection: where loss holds kept connections back, new ones bring more.
    connection_policy policy_;
    uint64_t arrived_ = 0;
    double duration_total_ = 0;
    double duration_done_ = 0;
    uint64_t bytes_done_ = 0;
    failure_value failure_;
};

}  // namespace klipsa
