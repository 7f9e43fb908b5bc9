// A segment's body in memory: taken whole, cut from a whole answer, and held in one allocation of the length the
// answer tells, which a stream with many segments under way at once multiplies.
#include "stream/segment_request.h"

#include "fake_server.h"

#include <gtest/gtest.h>

#include <string>

using namespace klipsa;

namespace {

// Bytes that tell their own offset, so a wrong cut shows.
std::string counted_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

constexpr size_t just_over_a_mebibyte = (1u << 20) + 1;
const std::string whole = counted_bytes(2 * just_over_a_mebibyte + 4000);

struct body_case {
    const char* name;
    const char* path;
    std::optional<byte_span> range;
    bool complete;
    std::string body;  // the body kept, when complete
    size_t capacity;   // the most the kept body may have taken
};

void PrintTo(const body_case& c, std::ostream* out) { *out << c.name; }

class SegmentBody : public testing::TestWithParam<body_case> {};

TEST_P(SegmentBody, TakesOneAllocationOfTheToldLength) {
    const body_case& c = GetParam();
    fake::server server;
    // The whole file, for any request: a server that does not answer ranges.
    server.on("/whole", [](const fake::request&, fake::reply_channel& reply) { reply.answer(200, "OK", {}, whole); });
    server.on("/ranged", [](const fake::request& request, fake::reply_channel& reply) {
        unsigned long long first = 0, last = 0;
        if (std::sscanf(request.header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2 ||
            last >= whole.size()) {
            reply.answer(416, "Range Not Satisfiable", {}, "");
            return;
        }
        reply.answer(206, "Partial Content",
                     {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(whole.size())}},
                     std::string_view(whole).substr(first, last - first + 1));
    });
    // A length far beyond what comes: ten bytes, then the end of the connection.
    server.on("/lying", [](const fake::request&, fake::reply_channel& reply) {
        if (reply.send_head(200, "OK", {{"Content-Length", std::to_string(reserved_body_most + (64u << 20))}}))
            reply.send("0123456789");
    });
    segment_request request(server.url(c.path), c.range, 256u << 20, fetch_setup{});
    const CURLcode code = curl_easy_perform(request.handle());
    const attempt_report report = request.finish(code);
    EXPECT_EQ(report.piece_complete, c.complete);
    if (c.complete) {
        EXPECT_TRUE(request.body() == c.body) << "a body of " << request.body().size() << " bytes";
    }
    EXPECT_LE(request.body().capacity(), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SegmentBody,
    testing::Values(body_case{"WholeFile", "/whole", std::nullopt, true, whole, whole.size()},
                    body_case{"Range", "/ranged", byte_span{1000, just_over_a_mebibyte}, true,
                              whole.substr(1000, just_over_a_mebibyte), just_over_a_mebibyte},
                    body_case{"RangeCutFromAWholeAnswer", "/whole",
                              byte_span{just_over_a_mebibyte, just_over_a_mebibyte}, true,
                              whole.substr(just_over_a_mebibyte, just_over_a_mebibyte), just_over_a_mebibyte},
                    body_case{"LengthBeyondTheBound", "/lying", std::nullopt, false, "", reserved_body_most}),
    [](const testing::TestParamInfo<body_case>& info) { return std::string(info.param.name); });

}  // namespace
