#include "text/version.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace klipsa;

namespace {

struct version_case {
    const char* name;
    std::vector<std::string> args;
    bool asks;
};

void PrintTo(const version_case& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class AsksForVersion : public testing::TestWithParam<version_case> {};

TEST_P(AsksForVersion, LooksBeforeTheDoubleDash) {
    EXPECT_EQ(asks_for_version(GetParam().args), GetParam().asks);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, AsksForVersion,
    testing::Values(version_case{"nothing", {}, false},
                    version_case{"alone", {"--version"}, true},
                    version_case{"after_toolkit_options", {"--display", ":1", "--version"}, true},
                    version_case{"after_the_double_dash", {"--", "--version"}, false},
                    version_case{"other_arguments", {"-v", "--versions", "--version=1", "version"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
