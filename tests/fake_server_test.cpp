// The ranged file route of the fake server, as real libcurl sees it: the
// download tests rest on it answering ranges and validators the standard way.
#include "canned_services.h"
#include "fake_server.h"
#include "ranged_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Null except between the environment's SetUp and TearDown, so only code that runs inside a test
// may use it, not the initialiser of a global or a table row.
fake::server* files = nullptr;

// Starts one server for the whole run and ends it after the last test, so tests share its log and
// counters and use paths of their own or clear the requests.
class file_server_environment : public testing::Environment {
public:
    void SetUp() override {
        // libcurl's global set-up comes before the first easy handle and its clean-up after the
        // last one.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        server_.emplace();
        fake::add_file_faults(*server_);
        // The server stays in place inside the optional, so the pointer holds until reset().
        files = &*server_;
    }
    void TearDown() override {
        files = nullptr;
        server_.reset();
        curl_global_cleanup();
    }

private:
    // An optional, because the environment object is made before main while the server is to begin
    // only in SetUp.
    std::optional<fake::server> server_;
};

// GoogleTest takes ownership and deletes the environment itself. The variable is there so that the
// registration runs during initialisation, before the tests start.
testing::Environment* const file_server = testing::AddGlobalTestEnvironment(new file_server_environment);

struct exchange {
    CURLcode code = CURLE_OK;
    long status = 0;
    // One element for each line libcurl hands over, without its line end. The status line is among
    // them, as is the empty line that closes the head.
    std::vector<std::string> header_lines;
    std::string body;
    // The size of the head as received, line ends included; together with the body it can be
    // compared with the server's count of bytes sent.
    uint64_t header_bytes = 0;

    // The value of the first header `name` (exact case), or none.
    std::optional<std::string> header(const std::string& name) const {
        // The two extra characters are the colon and the blank: for "ETag" the first 6 characters
        // are compared and the value begins after them.
        for (const std::string& line : header_lines)
            if (line.compare(0, name.size() + 2, name + ": ") == 0)
                return line.substr(name.size() + 2);
        // No value at all, which lets a test tell a missing header from an empty one.
        return std::nullopt;
    }
};

// What a request asks for beyond its URL. The headers are sent as written, which also allows forms
// of Range that the other two fields are not used for.
struct ask {
    std::vector<std::string> headers;
    std::string range;         // CURLOPT_RANGE, when not empty
    curl_off_t resume_from = 0;  // CURLOPT_RESUME_FROM_LARGE, when not 0
};

// The data has no terminating zero, so it is appended by length. A return value other than the
// number of bytes offered would make libcurl abort the transfer.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per complete header line. The return value counts the bytes received,
// not the shorter line that is kept.
size_t keep_header(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    static_cast<std::vector<std::string>*>(user)->push_back(line);
    return size * count;
}

using easy_handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

easy_handle new_easy() { return easy_handle(curl_easy_init(), curl_easy_cleanup); }

// One request on `easy`, which keeps its connection for the next one when the
// server lets it.
exchange perform(const easy_handle& easy, const std::string& url, const ask& how = {}) {
    // libcurl does not copy the list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append returns the head of the list, which stays the same after the first line.
    // release() comes first, so that reset() does not free the list it is about to keep.
    for (const std::string& line : how.headers)
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    exchange out;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // Options stay on a handle between requests, so each one is set anew every time. A null range
    // removes the one left by the request before.
    curl_easy_setopt(easy.get(), CURLOPT_RANGE, how.range.empty() ? nullptr : how.range.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_RESUME_FROM_LARGE, how.resume_from);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep_body);
    // The handle still holds this address after the function returns. That does no harm because
    // the next call replaces it before it transfers anything.
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &out.header_lines);
    // Turns a server that never answers into an error code after ten seconds. The constants are
    // written as long because curl_easy_setopt takes variable arguments and does not convert them.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    out.code = curl_easy_perform(easy.get());
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
    // libcurl writes a long through this pointer, so the wider unsigned field cannot be passed
    // directly.
    long header_bytes = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HEADER_SIZE, &header_bytes);
    out.header_bytes = static_cast<uint64_t>(header_bytes);
    return out;
}

// Uses a fresh handle, and so a new connection, for each call. Tests about reuse call perform with
// a handle of their own.
exchange get(const std::string& target, const ask& how = {}) { return perform(new_easy(), files->url(target), how); }

// ---- ranges

struct range_case {
    const char* name;
    const char* query;  // after "size=1000"
    ask how;
    long status;
    const char* content_range;  // "" for none
    // Where the expected body begins in the file, and how many bytes it has; for a refused range
    // both are 0.
    uint64_t from;
    uint64_t count;
};

void PrintTo(const range_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class RangedFile : public testing::TestWithParam<range_case> {};

TEST_P(RangedFile, AnswersTheRangeAsked) {
    const range_case& row = GetParam();
    // The row's name is part of the path, so each row asks for a file of its own, with its own
    // tag: closed_range-v1-1000.
    const exchange got = get("/ranged/" + std::string(row.name) + "?size=1000" + row.query, row.how);
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.header("Content-Range").value_or(""), row.content_range);
    // Compared as an optional, so an answer without the header fails instead of passing as empty.
    EXPECT_EQ(got.header("Content-Length"), std::to_string(row.count));
    EXPECT_EQ(got.body, fake::video_bytes(row.from, row.count));
    EXPECT_EQ(got.header("ETag"), "\"" + std::string(row.name) + "-v1-1000\"");
    // The header must be present exactly when the query does not switch ranges off.
    EXPECT_EQ(got.header("Accept-Ranges").has_value(), std::string(row.query).find("noranges") == std::string::npos);
}

// Positions count from 0 and both ends are included, so 100-199 brings 100 bytes. An end past the
// file is pulled back: 900-5000 becomes 900-999. A start at 1000 has nothing to send and gives 416
// with the size alone, while a range that is reversed, multiple or in another unit is ignored and
// the whole file comes with 200.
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
    // These move the server's count for this path forward, which is what makes a file with
    // change_after turn into its second version.
    for (int i = 0; i < row.earlier; ++i)
        ASSERT_EQ(get(target).status, 200);
    const exchange got = get(target, {{"If-Range: " + row.if_range}, "600-", 0});
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, row.status);
    // With 206 the body is the 400 bytes from 600 on. Otherwise the condition failed and all 1000
    // bytes come, which a client must not append to what it already has.
    const uint64_t from = row.status == 206 ? 600 : 0;
    EXPECT_EQ(got.body, fake::video_bytes(from, 1000 - from, row.version));
    EXPECT_EQ(got.header("ETag"), "\"" + std::string(row.name) + "-v" + std::to_string(row.version) + "-1000\"");
}

// With change_after=2 the first two requests see version 1 and the third sees version 2. One
// earlier request therefore still leads to 206, and two lead to 200 with new bytes. A weak tag
// does not match even if its text is the same, since If-Range calls for a strong comparison, and a
// date must match to the second.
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
    // The two versions differ at every position, so a file pieced together from both is noticed
    // wherever the seam lies.
    EXPECT_EQ(same, 0u);
    EXPECT_NE(first.header("Last-Modified"), second.header("Last-Modified"));
    EXPECT_EQ(second.header("ETag"), "\"changing-v2-70000\"");

    // Clearing the log also sets back the count of bytes sent and the count that decides the
    // version, so the next request sees version 1 again.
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

// Acts like a client that resumes after each cut, starting where its file ends. Besides the joined
// file it compares the bytes received, heads included, with what the server says it sent.
TEST_P(CutAnswers, BringNewBytesOnEachResumeAndCountWhatWasSent) {
    const cut_case& row = GetParam();
    const std::string path = "/ranged/" + std::string(row.name);
    std::string file;
    uint64_t received = 0;
    int requests = 0;
    // The limit of ten requests ends the loop if the server stops bringing new bytes.
    while (file.size() < 3500 && requests < 10) {
        const exchange got = get(path + "?size=3500" + row.query, {{}, "", static_cast<curl_off_t>(file.size())});
        ++requests;
        // Added before the busy answer is skipped, because the server counts the bytes of that
        // answer as well.
        received += got.header_bytes + got.body.size();
        // A busy answer brings nothing of the file; its body must not be appended, and the next
        // request asks from the same place.
        if (got.status == 503)
            continue;
        // Only the answer that completes the file delivers all that its head announced. For the
        // ones before it libcurl reports a partial file.
        ASSERT_EQ(got.code, file.size() + got.body.size() == 3500 ? CURLE_OK : CURLE_PARTIAL_FILE)
            << "request " << requests;
        ASSERT_FALSE(got.body.empty()) << "request " << requests;
        file += got.body;
    }
    EXPECT_EQ(requests, row.requests);
    EXPECT_EQ(file, fake::video_bytes(0, 3500));
    EXPECT_EQ(files->bytes_sent(path), received);
}

// Cut at 1000 bytes each, the answers take the file to 1000, 2000, 3000 and 3500: four requests.
// With only the first two cut, the third brings the remaining 1500. A busy answer uses up one of
// those first two, so one cut piece and the remaining 2500 bytes follow it, again three in all.
INSTANTIATE_TEST_SUITE_P(Faults, CutAnswers,
                         testing::Values(cut_case{"every_answer", "&cut=1000", 4},
                                         cut_case{"first_two", "&cut=1000&cut_first=2", 3},
                                         cut_case{"after_a_busy_answer", "&cut=1000&cut_first=2&busy=1", 3},
                                         cut_case{"beyond_the_file", "&cut=5000", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- connections

// The requests recorded for `path`, in the order they came.
std::vector<fake::request> requests_for(const fake::server& server, const std::string& path) {
    std::vector<fake::request> out;
    for (const fake::request& req : server.requests())
        if (req.path() == path)
            out.push_back(req);
    return out;
}

struct reuse_case {
    const char* name;
    const char* query;                 // after "size=1000"
    // A 1 marks the first request on a new connection; 1, 2, 1, 2 means two connections with two
    // requests each.
    std::vector<uint64_t> turns;       // request::connection_requests of each request
    std::vector<bool> says_close;      // whether each answer has "Connection: close"
    uint64_t body;                     // bytes of each answer's body of 100 asked
};

void PrintTo(const reuse_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ConnectionReuse : public testing::TestWithParam<reuse_case> {};

TEST_P(ConnectionReuse, OneEasyHandleGetsEachRangeOnTheConnectionsTheServerAllows) {
    const reuse_case& row = GetParam();
    // Needed for more than the log: the number of accepted connections is compared at the end and
    // has to begin at 0.
    files->clear_requests();
    const std::string path = "/ranged/reuse_" + std::string(row.name);
    // A single handle for all requests, because the open connection is kept with the handle.
    const easy_handle easy = new_easy();
    for (size_t i = 0; i < row.turns.size(); ++i) {
        // The third request, with i at 2, asks for 200-299. Ranges that differ show that no answer
        // is mistaken for another.
        const uint64_t from = 100 * i;
        const std::string range = std::to_string(from) + "-" + std::to_string(from + 99);
        const exchange got = perform(easy, files->url(path + "?size=1000" + row.query), {{}, range, 0});
        EXPECT_EQ(got.code, row.body == 100 ? CURLE_OK : CURLE_PARTIAL_FILE) << "request " << i;
        EXPECT_EQ(got.status, 206) << "request " << i;
        EXPECT_EQ(got.body, fake::video_bytes(from, row.body)) << "request " << i;
        EXPECT_EQ(got.header("Connection").has_value(), row.says_close[i]) << "request " << i;
    }
    const std::vector<fake::request> seen = requests_for(*files, path);
    ASSERT_EQ(seen.size(), row.turns.size());
    uint64_t opened = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].connection_requests, row.turns[i]) << "request " << i;
        // Each turn equal to 1 must have opened a connection, so the expected total follows from
        // the row itself.
        opened += row.turns[i] == 1;
        if (i > 0) {
            // A request shares its connection with the one before exactly when it is not the first
            // on it.
            EXPECT_EQ(seen[i].connection == seen[i - 1].connection, row.turns[i] > 1) << "request " << i;
        }
    }
    EXPECT_EQ(files->connections_accepted(), opened);
}

// In the capped rows the second answer announces the close, so the client opens a new connection
// without trying the old one. In the cut rows no answer announces it: the connection ends in the
// middle of the body, and the next request must still get through on a new one.
INSTANTIATE_TEST_SUITE_P(
    KeepAlive, ConnectionReuse,
    testing::Values(reuse_case{"one_per_connection", "", {1, 1, 1}, {true, true, true}, 100},
                    reuse_case{"kept_alive", "&keepalive=1", {1, 2, 3}, {false, false, false}, 100},
                    reuse_case{"capped", "&keepalive=1&max_keepalive=2", {1, 2, 1, 2}, {false, true, false, true}, 100},
                    reuse_case{"cut", "&keepalive=1&cut=50", {1, 1}, {false, false}, 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeptAliveConnection, ClosedByOneClientLeavesTheOthersServed) {
    files->clear_requests();
    const std::string url = files->url("/ranged/two_clients?size=1000&keepalive=1");
    easy_handle leaving = new_easy();
    const easy_handle staying = new_easy();
    ASSERT_EQ(perform(leaving, url).status, 200);
    ASSERT_EQ(perform(staying, url).status, 200);
    // Destroying the handle closes its idle connection while the other client's connection stays
    // open.
    leaving.reset();
    const exchange again = perform(staying, url);
    EXPECT_EQ(again.code, CURLE_OK) << curl_easy_strerror(again.code);
    EXPECT_EQ(again.body, fake::video_bytes(0, 1000));
    const std::vector<fake::request> seen = requests_for(*files, "/ranged/two_clients");
    ASSERT_EQ(seen.size(), 3u);
    // The log holds the leaving client first and then the staying one twice. The last two must
    // share a connection, and the total of two shows that nobody had to reconnect.
    EXPECT_EQ(seen[2].connection, seen[1].connection);
    EXPECT_EQ(seen[2].connection_requests, 2u);
    EXPECT_EQ(files->connections_accepted(), 2u);
}

// A TCP connection of our own, for bytes libcurl would not send.
class raw_connection {
public:
    explicit raw_connection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Limits each wait for data to five seconds, so a server that neither answers nor closes
        // cannot hang the test.
        const timeval patience{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~raw_connection() { close(fd_); }
    // The object owns the socket; a copy would close the same descriptor a second time.
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    bool connected() const { return connected_; }
    bool send_all(std::string_view bytes) {
        // One call only: if the system takes fewer bytes than offered, this returns false.
        // MSG_NOSIGNAL keeps a closed connection from ending the process with SIGPIPE.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Closes the sending half alone, so the server sees the end of the requests while its answers
    // can still be read.
    void stop_sending() { shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (or is silent for the receive timeout).
    std::string receive_all() {
        std::string out;
        char buffer[4096];
        // recv gives 0 when the server closes and -1 on a timeout or error. Both end the loop, and
        // what came until then is returned.
        for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            out.append(buffer, static_cast<size_t>(got));
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

size_t occurrences(const std::string& text, const std::string& part) {
    // The search goes on one character after each match, so overlapping matches count too.
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct together_case {
    const char* name;
    const char* query;  // after "size=10"
    size_t answered;    // of the two requests sent at once
};

void PrintTo(const together_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class RequestsSentTogether : public testing::TestWithParam<together_case> {};

// The second request is read from what came after the first one's body, and
// only when the first answer left the connection open.
TEST_P(RequestsSentTogether, AreTakenOneByOneWhileTheConnectionStaysOpen) {
    const together_case& row = GetParam();
    const std::string path = "/ranged/together_" + std::string(row.name);
    const std::string target = path + "?size=10" + row.query;
    raw_connection client(files->port());
    ASSERT_TRUE(client.connected());
    // Both requests leave in one send. The GET follows the three bytes of the POST's body
    // directly, so a server that reads past the stated length, or drops what it has buffered,
    // would lose it.
    ASSERT_TRUE(client.send_all("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na=1" +
                                "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n\r\n"));
    client.stop_sending();
    const std::string answers = client.receive_all();
    EXPECT_EQ(occurrences(answers, "HTTP/1.1 "), row.answered) << answers;
    const std::vector<fake::request> seen = requests_for(*files, path);
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(seen.size(), row.answered);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "a=1");
    if (row.answered == 2) {
        EXPECT_EQ(seen[1].method, "GET");
        EXPECT_EQ(seen[1].header("Range"), "bytes=2-5");
        EXPECT_EQ(seen[1].body, "");
        EXPECT_EQ(seen[1].connection, seen[0].connection);
        EXPECT_EQ(seen[1].connection_requests, 2u);
        // The second answer comes last, so the stream must end with its body: bytes 2 to 5, four
        // in number.
        EXPECT_EQ(answers.substr(answers.size() - 4), fake::video_bytes(2, 4));
    }
}

// In the rows with one answer the connection closes after it, and the GET that was already sent
// must not even appear in the log. Without a length, the close is the only thing that marks the
// end of the body.
INSTANTIATE_TEST_SUITE_P(KeepAlive, RequestsSentTogether,
                         testing::Values(together_case{"kept_alive", "&keepalive=1", 2},
                                         together_case{"one_per_connection", "", 1},
                                         together_case{"capped_at_one", "&keepalive=1&max_keepalive=1", 1},
                                         together_case{"cut_closes", "&keepalive=1&cut=5", 1},
                                         together_case{"no_length_closes", "&keepalive=1&nolength=1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeptAliveConnection, LeftIdleDoesNotHoldUpTheServersEnd) {
    // A server of its own, so that it can be ended inside the test while the shared one goes on.
    std::optional<fake::server> own(std::in_place);
    own->on("/ranged/*", fake::answer_ranged);
    const std::string url = own->url("/ranged/idle?size=1000&keepalive=1");
    const easy_handle easy = new_easy();
    ASSERT_EQ(perform(easy, url).status, 200);
    ASSERT_EQ(perform(easy, url).status, 200);
    ASSERT_EQ(own->requests().back().connection_requests, 2u);  // the connection is open and idle now
    const auto start = std::chrono::steady_clock::now();
    // The client's handle still exists and keeps its side of the connection open, so the server
    // has to end the wait on its own.
    own.reset();
    // Far below the five seconds a silent connection is given.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A long round trip, played on loopback: the head waits, and the request's arrival is recorded before it.
TEST(RangedFile, WaitsItsLatencyBeforeTheHead) {
    files->clear_requests();
    // Taken before the request, and the second reading after the complete answer, so the server's
    // recorded arrival must lie between them on the same steady clock.
    const auto start = std::chrono::steady_clock::now();
    const exchange got = get("/ranged/far_away?size=1000&latency=300");
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, fake::video_bytes(0, 1000));
    EXPECT_GE(answered - start, std::chrono::milliseconds(300));
    const std::vector<fake::request> seen = requests_for(*files, "/ranged/far_away");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GE(seen[0].arrived, start);
    // If the arrival were recorded only after the wait, adding 300 ms to it would give a time
    // later than the answer.
    EXPECT_LE(seen[0].arrived + std::chrono::milliseconds(300), answered);
}

}  // namespace
