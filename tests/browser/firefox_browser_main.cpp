#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "browser/firefox_browser.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The agent and Firefox find the user's profiles under the throw-away HOME the tests give
    // them, never under the configuration folder of the user running the tests.
    ::unsetenv("XDG_CONFIG_HOME");
    // Before any thread exists: a process with threads cannot enter a new user namespace.
    if (!GTEST_FLAG_GET(list_tests)) {
        lumivane::browser::isolateNetwork();
        std::cerr << "browser tests: " << lumivane::browser::isolationNote() << "\n";
    }
    return RUN_ALL_TESTS();
}
