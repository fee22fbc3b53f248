// The log folder full or taken away while the agent runs: every request is still answered, the
// lines that do not fit are lost whole (never half a line that the next one continues), and
// logging goes on once there is room or a private folder again, never into a folder open to others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "fault_support.h"
#include "support/agent_process.h"
#include "support/commands.h"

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

// Bytes of the log that are control characters other than the line ends of its format.
size_t rawControls(const std::string& log) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n') || b == 0x7F;
    }));
}

size_t lineCount(const std::string& log) { return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')); }

// The lines the log gained while `request` ran.
std::string linesOf(const StagedAgent& agent, const std::function<void()>& request) {
    const size_t before = agent.logText().size();
    request();
    return agent.logText().substr(before);
}

TEST(LogFolderFault, ForgedLinesInARequestMakeNoLinesOfTheirOwn) {
    using namespace std::string_literals;
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);

    // CR, LF, ESC, NUL, DEL, then line ends that each begin a line in the log's own form.
    const std::string controls = "x\r\n[2001/01/01 00:00:00.000] DEBUG - forged\x1b[2J\x1b]0;title\x07\0\x7f"s;
    std::string forged = controls;
    for (int i = 0; i < 1000; ++i) forged += "\n[2001/01/01 00:00:00.000] DEBUG - forged " + std::to_string(i);
    std::string shortForged = controls;
    for (int i = 0; i < 50; ++i) shortForged += "\n[2001/01/01 00:00:00.000] DEBUG - forged " + std::to_string(i);

    // Each request once with an ordinary value and once with the forged one: the same lines.
    const auto get = [&](const std::string& method, const std::string& value) {
        return linesOf(agent, [&] { agent.get(test::execParams(token, method, {value})); });
    };
    // The raw bytes in a text/plain body, as a page can send them: 1,000 line ends in one request.
    const auto postRaw = [&](const std::string& value) {
        return linesOf(agent, [&] {
            const auto res = agent.client()->Post(
                "/VESK", "DLLToken=" + std::to_string(token) + "&ExecMethod=GetVersion&Param1=" + value, "text/plain");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->body, "||0||1.0.0.1||");
        });
    };
    const std::string plain = get("GetVersion", "plain");
    const std::string attack = get("GetVersion", shortForged);
    const std::string rawPlain = postRaw("plain");
    const std::string rawAttack = postRaw(forged);
    // A method name the session does not know: it is logged, escaped, in one line.
    const std::string unknownPlain = get("NoSuchMethod", "plain");
    const std::string unknownForged = get(controls, "plain");
    EXPECT_EQ(agent.exec(token, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(agent.stop(), 0);

    EXPECT_GT(lineCount(plain), 10u);
    EXPECT_EQ(lineCount(attack), lineCount(plain)) << attack.substr(0, 4000);
    EXPECT_EQ(lineCount(rawAttack), lineCount(rawPlain)) << rawAttack.substr(0, 4000);
    EXPECT_EQ(lineCount(unknownForged), lineCount(unknownPlain)) << unknownForged;
    const std::string log = agent.logText();
    EXPECT_EQ(rawControls(log), 0u);
    EXPECT_EQ(log.find("\n[2001/"), std::string::npos) << "no line starts as a forged one";
    const std::string escaped = "x\\x0D\\x0A[2001/01/01 00:00:00.000] DEBUG - forged\\x1B[2J\\x1B]0;title\\x07\\x00\\x7F";
    EXPECT_NE(attack.find("-- PARAM Param1 = " + escaped + "\\x0A[2001/01/01 00:00:00.000] DEBUG - forged 0\\x0A"),
              std::string::npos)
        << attack.substr(0, 4000);
    EXPECT_NE(rawAttack.find("&Param1=" + escaped + "\\x0A[2001/01/01"), std::string::npos) << rawAttack.substr(0, 4000);
    EXPECT_NE(rawAttack.find(" ... length = "), std::string::npos);
    EXPECT_NE(unknownForged.find("DEBUG - 執行 Function = " + escaped + "\n"), std::string::npos) << unknownForged;
}

}  // namespace
}  // namespace lumivane
