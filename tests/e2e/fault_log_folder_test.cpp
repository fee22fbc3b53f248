// The log folder full or taken away while the agent runs: every request is still answered, the
// lines that do not fit are lost whole (never half a line that the next one continues), and
// logging goes on once there is room or a private folder again, never into a folder open to others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "fault_support.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using test::StagedAgent;
namespace fs = std::filesystem;

// Fills the file system that holds `file` until nothing more fits.
void fill(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
}

// Lines of the log in which a time stamp starts anywhere but at the beginning: a line cut short
// and continued by the next one.
std::vector<std::string> tornLines(const std::string& log) {
    static const std::regex stamp(R"(\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\])");
    std::vector<std::string> torn;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, stamp) && match.position(0) != 0) torn.push_back(line);
    }
    return torn;
}

bool logged(const StagedAgent& agent, const std::string& text) { return agent.logText().find(text) != std::string::npos; }

TEST(LogFolderFault, AFullFolderLosesWholeLinesOnlyAndTheAgentServes) {
    StagedAgent agent;
    test::SmallFileSystem small(agent.logFolder(), 256 * 1024);
    if (!small.active()) GTEST_SKIP() << small.why();
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);

    fill(agent.logFolder() + "/filler");
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(agent.exec(token, "GetVersion", {"while-full-" + std::to_string(i)}), "||0||1.0.0.1||") << i;
    }
    fs::remove(agent.logFolder() + "/filler");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(agent.exec(token, "GetVersion", {"room-again-" + std::to_string(i)}), "||0||1.0.0.1||") << i;
    }
    EXPECT_EQ(agent.stop(), 0);
    const std::string log = agent.logText();
    EXPECT_NE(log.find("-- PARAM Param1 = room-again-2 ,"), std::string::npos) << "logging goes on";
    EXPECT_NE(log.find("DEBUG - 所有子程式已經全部結束"), std::string::npos);
    EXPECT_EQ(tornLines(log), std::vector<std::string>{});
}

TEST(LogFolderFault, ARemovedFolderStopsTheLogUntilAPrivateOneIsBack) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    ASSERT_TRUE(logged(agent, "-- PARAM InitDLL = TPM"));

    fs::remove_all(agent.logFolder());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(agent.exec(token, "GetVersion", {"gone"}), "||0||1.0.0.1||");

    // Made again by somebody, open to everybody: the agent writes nothing there.
    ASSERT_EQ(::mkdir(agent.logFolder().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(agent.logFolder().c_str(), 0777), 0);
    EXPECT_EQ(agent.exec(token, "GetVersion", {"open-folder"}), "||0||1.0.0.1||");
    EXPECT_TRUE(fs::is_empty(agent.logFolder()));

    ASSERT_EQ(::chmod(agent.logFolder().c_str(), 0700), 0);
    EXPECT_EQ(agent.exec(token, "GetVersion", {"private-again"}), "||0||1.0.0.1||");
    EXPECT_TRUE(logged(agent, "-- PARAM Param1 = private-again ,"));
    EXPECT_FALSE(logged(agent, "open-folder"));
    EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace lumivane
