/*
 * Compares captured output byte for byte to check that printable UTF-8 passes unchanged while
 * control characters come out as visible escapes.
 */
#include "text/console.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

using namespace klipsa;
using namespace klipsa::testing_support;

namespace {

TEST(PrintLine, KeepsAPlainLineByteForByte) {
    // The literal is split after \x9f because a hex escape would otherwise take the following e as
    // one more digit.
    const std::string line = "Saving file as \"/home/u/downloads/Gr\xc3\xbc\xc3\x9f" "e \\ 50%off.flv\"...";
    EXPECT_EQ(printed([&] { print_line(line); }), line + "\n");
}

TEST(PrintLine, ShowsControlsFromTheNetworkAsEscapes) {
    const std::string out =
        printed([] { print_line("Videoname     : \x1b[2J\x1b]0;x\x07ok\rAll verified\xe2\x80\xae" "4pm\x9b"); });
    EXPECT_EQ(out, "Videoname     : \\x1b[2J\\x1b]0;x\\x07ok\\x0dAll verified\\u202e4pm\\x9b\n");
}

TEST(PrintLines, PrintsEachLineOfOurOwnText) {
    EXPECT_EQ(printed([] { print_lines("Usage: x\n\n  -h  help\x1b"); }), "Usage: x\n\n  -h  help\\x1b\n");
}

}  // namespace
