// The ranged file route of the fake server, as real libcurl sees it: the
// download tests rest on it answering ranges and validators the standard way.
#include "canned_services.h"
#include "fake_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

fake::server* files = nullptr;

class file_server_environment : public testing::Environment {
public:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        server_.emplace();
        fake::add_file_faults(*server_);
        files = &*server_;
    }
    void TearDown() override {
        files = nullptr;
        server_.reset();
        curl_global_cleanup();
    }

private:
    std::optional<fake::server> server_;
};

testing::Environment* const file_server = testing::AddGlobalTestEnvironment(new file_server_environment);

struct exchange {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::string> header_lines;
    std::string body;
    uint64_t header_bytes = 0;

    // The value of the first header `name` (exact case), or none.
    std::optional<std::string> header(const std::string& name) const {
        for (const std::string& line : header_lines)
            if (line.compare(0, name.size() + 2, name + ": ") == 0)
                return line.substr(name.size() + 2);
        return std::nullopt;
    }
};

struct ask {
    std::vector<std::string> headers;
    std::string range;         // CURLOPT_RANGE, when not empty
    curl_off_t resume_from = 0;  // CURLOPT_RESUME_FROM_LARGE, when not 0
};

size_t keep_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t keep_header(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    static_cast<std::vector<std::string>*>(user)->push_back(line);
    return size * count;
}

exchange get(const std::string& target, const ask& how = {}) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const std::string& line : how.headers)
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    exchange out;
    const std::string url = files->url(target);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    if (!how.range.empty())
        curl_easy_setopt(easy.get(), CURLOPT_RANGE, how.range.c_str());
    if (how.resume_from)
        curl_easy_setopt(easy.get(), CURLOPT_RESUME_FROM_LARGE, how.resume_from);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &out.header_lines);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 10000L);
    out.code = curl_easy_perform(easy.get());
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
    long header_bytes = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HEADER_SIZE, &header_bytes);
    out.header_bytes = static_cast<uint64_t>(header_bytes);
    return out;
}

// ---- ranges

struct range_case {
    const char* name;
    const char* query;  // after "size=1000"
    ask how;
    long status;
    const char* content_range;  // "" for none
    uint64_t from;
    uint64_t count;
};

void PrintTo(const range_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class RangedFile : public testing::TestWithParam<range_case> {};

TEST_P(RangedFile, AnswersTheRangeAsked) {
    const range_case& row = GetParam();
    const exchange got = get("/ranged/" + std::string(row.name) + "?size=1000" + row.query, row.how);
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.header("Content-Range").value_or(""), row.content_range);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(row.count));
    EXPECT_EQ(got.body, fake::video_bytes(row.from, row.count));
    EXPECT_EQ(got.header("ETag"), "\"" + std::string(row.name) + "-v1-1000\"");
    EXPECT_EQ(got.header("Accept-Ranges").has_value(), std::string(row.query).find("noranges") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RangedFile,
    testing::Values(range_case{"whole", "", {}, 200, "", 0, 1000},
                    range_case{"resume_from", "", {{}, "", 400}, 206, "bytes 400-999/1000", 400, 600},
                    range_case{"closed_range", "", {{}, "100-199", 0}, 206, "bytes 100-199/1000", 100, 100},
                    range_case{"end_beyond_the_file", "", {{}, "900-5000", 0}, 206, "bytes 900-999/1000", 900, 100},
                    range_case{"last_byte", "", {{}, "999-", 0}, 206, "bytes 999-999/1000", 999, 1},
                    range_case{"final_piece", "", {{"Range: bytes=-10"}, "", 0}, 206, "bytes 990-999/1000", 990, 10},
                    range_case{"start_at_the_end", "", {{}, "1000-", 0}, 416, "bytes */1000", 0, 0},
                    range_case{"reversed_range_ignored", "", {{"Range: bytes=9-5"}, "", 0}, 200, "", 0, 1000},
                    range_case{"several_ranges_ignored", "", {{"Range: bytes=0-1,5-6"}, "", 0}, 200, "", 0, 1000},
                    range_case{"other_unit_ignored", "", {{"Range: items=0-1"}, "", 0}, 200, "", 0, 1000},
                    range_case{"no_ranges", "&noranges=1", {{}, "100-", 0}, 200, "", 0, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- validators

struct validator_case {
    const char* name;
    const char* query;  // after "size=1000"
    int earlier;        // requests made before the one with If-Range
    std::string if_range;
    long status;
    int version;
};

void PrintTo(const validator_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class IfRange : public testing::TestWithParam<validator_case> {};

TEST_P(IfRange, SendsTheRestOnlyForTheSameFile) {
    const validator_case& row = GetParam();
    const std::string target = "/ranged/" + std::string(row.name) + "?size=1000" + row.query;
    for (int i = 0; i < row.earlier; ++i)
        ASSERT_EQ(get(target).status, 200);
    const exchange got = get(target, {{"If-Range: " + row.if_range}, "600-", 0});
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, row.status);
    const uint64_t from = row.status == 206 ? 600 : 0;
    EXPECT_EQ(got.body, fake::video_bytes(from, 1000 - from, row.version));
    EXPECT_EQ(got.header("ETag"), "\"" + std::string(row.name) + "-v" + std::to_string(row.version) + "-1000\"");
}

INSTANTIATE_TEST_SUITE_P(
    Validators, IfRange,
    testing::Values(
        validator_case{"same_etag", "", 0, "\"same_etag-v1-1000\"", 206, 1},
        validator_case{"same_date", "", 0, "Sat, 01 Mar 2008 10:00:00 GMT", 206, 1},
        validator_case{"other_etag", "", 0, "\"other_etag-v2-1000\"", 200, 1},
        validator_case{"weak_etag", "", 0, "W/\"weak_etag-v1-1000\"", 200, 1},
        validator_case{"other_date", "", 0, "Sat, 01 Mar 2008 10:00:01 GMT", 200, 1},
        validator_case{"before_the_change", "&change_after=2", 1, "\"before_the_change-v1-1000\"", 206, 1},
        validator_case{"etag_after_the_change", "&change_after=2", 2, "\"etag_after_the_change-v1-1000\"", 200, 2},
        validator_case{"date_after_the_change", "&change_after=1", 1, "Sat, 01 Mar 2008 10:00:00 GMT", 200, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangedFile, HasOtherBytesAndDateAndStartsOverWithClearedRequests) {
    const std::string target = "/ranged/changing?size=70000&change_after=1";
    const exchange first = get(target);
    const exchange second = get(target);
    EXPECT_EQ(first.body, fake::video_bytes(0, 70000, 1));
    EXPECT_EQ(second.body, fake::video_bytes(0, 70000, 2));
    size_t same = 0;
    for (size_t i = 0; i < first.body.size(); ++i)
        same += first.body[i] == second.body[i];
    EXPECT_EQ(same, 0u);
    EXPECT_NE(first.header("Last-Modified"), second.header("Last-Modified"));
    EXPECT_EQ(second.header("ETag"), "\"changing-v2-70000\"");

    files->clear_requests();
    EXPECT_EQ(files->bytes_sent("/ranged/changing"), 0u);
    EXPECT_EQ(get(target).header("ETag"), "\"changing-v1-70000\"");
}

// ---- cut answers

struct cut_case {
    const char* name;
    const char* query;  // after "size=3500"
    int requests;       // until the whole file is there, resuming each time
};

void PrintTo(const cut_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class CutAnswers : public testing::TestWithParam<cut_case> {};

TEST_P(CutAnswers, BringNewBytesOnEachResumeAndCountWhatWasSent) {
    const cut_case& row = GetParam();
    const std::string path = "/ranged/" + std::string(row.name);
    std::string file;
    uint64_t received = 0;
    int requests = 0;
    while (file.size() < 3500 && requests < 10) {
        const exchange got = get(path + "?size=3500" + row.query, {{}, "", static_cast<curl_off_t>(file.size())});
        ++requests;
        received += got.header_bytes + got.body.size();
        if (got.status == 503)
            continue;
        ASSERT_EQ(got.code, file.size() + got.body.size() == 3500 ? CURLE_OK : CURLE_PARTIAL_FILE)
            << "request " << requests;
        ASSERT_FALSE(got.body.empty()) << "request " << requests;
        file += got.body;
    }
    EXPECT_EQ(requests, row.requests);
    EXPECT_EQ(file, fake::video_bytes(0, 3500));
    EXPECT_EQ(files->bytes_sent(path), received);
}

INSTANTIATE_TEST_SUITE_P(Faults, CutAnswers,
                         testing::Values(cut_case{"every_answer", "&cut=1000", 4},
                                         cut_case{"first_two", "&cut=1000&cut_first=2", 3},
                                         cut_case{"after_a_busy_answer", "&cut=1000&cut_first=2&busy=1", 3},
                                         cut_case{"beyond_the_file", "&cut=5000", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
