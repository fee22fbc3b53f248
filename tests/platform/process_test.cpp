#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

// The process's state letter from /proc (R, S, Z...), or nothing once it is gone entirely.
std::string stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? std::string() : line.substr(close + 2, 1);
}

// Polls until the process has been collected; a zombie still has its /proc entry.
bool vanishes(pid_t pid) {
    return test::eventually([&] { return stateOf(pid).empty(); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
}

using test::readText;

// Descriptor 77 on /dev/null, opened without O_CLOEXEC: a child must not see it all the same.
int openInheritableDescriptor() {
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(opened, 77);
    ::close(opened);
    return leaked;
}

class ProcessTest : public ::testing::Test {
protected:
    test::TempFolder folder_;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramAsTheyAreWithTheGivenEnvironment) {
    const std::string out = folder_ / "out";
    test::ScopedEnvironment environment;
    environment.set("LUMIVANE_PROCESS_TEST_KEEP", "kept");
    environment.set("NSS_DEFAULT_DB_TYPE", "dbm");
    SpawnRequest request;
    request.program = "/bin/sh";
    // The script is the test's own; the words after it would be commands if a shell read them.
    request.arguments = {"-c", "printf '%s\\n' \"$@\" \"$NSS_DEFAULT_DB_TYPE\" \"$LUMIVANE_PROCESS_TEST_KEEP\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                         out, "two words", "$(touch injected)", "; rm -rf /tmp/none", "'quoted'"};
    request.environment = {{"NSS_DEFAULT_DB_TYPE", "sql"}};
    const auto pid = startDetached(request);
    environment.unset("LUMIVANE_PROCESS_TEST_KEEP");  // the child has its own copy already
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(vanishes(*pid));
    EXPECT_EQ(readText(out), "two words\n$(touch injected)\n; rm -rf /tmp/none\n'quoted'\nsql\nkept\n");
    EXPECT_FALSE(fs::exists(folder_ / "injected"));
    // The agent's own environment is not changed.
    EXPECT_STREQ(std::getenv("NSS_DEFAULT_DB_TYPE"), "dbm");
}

TEST_F(ProcessTest, ReturnsWhileTheChildRunsAndCollectsItAfterwards) {
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"600"};
    const auto pid = startDetached(request);
    ASSERT_TRUE(pid.has_value());
    const std::string state = stateOf(*pid);
    EXPECT_FALSE(state.empty());
    EXPECT_NE(state, "Z");
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(vanishes(*pid)) << "left as " << stateOf(*pid);
}

TEST_F(ProcessTest, QuietChildSeesNoTerminalAndNoInheritedDescriptors) {
    const int leaked = openInheritableDescriptor();
    ASSERT_EQ(leaked, 77);
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"600"};
    const auto pid = startDetached(request);
    ::close(leaked);
    ASSERT_TRUE(pid.has_value());

    // The running child's descriptors, read from outside. Until exec the child is a copy of this
    // process, and right after it sleep's loader briefly holds its libraries open; an inherited
    // descriptor stays for the child's whole life, so the listing is read until it settles.
    const std::string proc = "/proc/" + std::to_string(*pid);
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> descriptors;
    const auto settled = [&] {
        descriptors.clear();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
            descriptors.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path(), ec).string());
        }
        std::sort(descriptors.begin(), descriptors.end());
        return readText(proc + "/comm") == "sleep\n" && descriptors == expected;
    };
    test::eventually(settled, std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_EQ(descriptors, expected);
    ::kill(*pid, SIGTERM);
    EXPECT_TRUE(vanishes(*pid));
}

TEST_F(ProcessTest, AMissingProgramIsReported) {
    SpawnRequest request;
    request.program = folder_ / "no-such-program";
    EXPECT_FALSE(startDetached(request).has_value());
    const ProgramRun run = runToEnd(request);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output, "");
}

TEST_F(ProcessTest, RunToEndCollectsOutputAndErrorsAndTheExitStatus) {
    const int leaked = openInheritableDescriptor();
    ASSERT_EQ(leaked, 77);
    SpawnRequest request;
    request.program = "/bin/sh";
    // Standard input, the descriptors the child holds, then a line on each output stream.
    request.arguments = {"-c", "readlink /proc/self/fd/0; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
                               "echo out; echo err >&2; exit 3"};
    const ProgramRun run = runToEnd(request);
    ::close(leaked);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.status, 3);
    // ls holds a descriptor of its own for the folder it lists (3); 77 is not inherited.
    EXPECT_EQ(run.output, "/dev/null\n0 1 2 3 \nout\nerr\n");
}

}  // namespace
}  // namespace lumivane
