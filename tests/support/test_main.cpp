#include <gtest/gtest.h>

#include <clocale>

// Every test program runs in the "C" locale unless a test sets another.
int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
