// The settings live in a folder worked out once per process, so every unit
// test runs with HOME and XDG_CONFIG_HOME pointing into one temporary folder,
// made before the first test and removed after the last.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<drisk::test::TempDir>();
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
    const int status = RUN_ALL_TESTS();
    home.reset();
    return status;
}
