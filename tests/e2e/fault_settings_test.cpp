// setting.ini damaged under the agent: garbage, a file that cannot be read, a file that cannot
// be written. The agent keeps serving with the defaults where it cannot read a value, never
// replaces a file it cannot read or may not write, keeps every byte of a file it repairs, and
// leaves no temporary file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault_support.h"
#include "platform/profile.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using test::StagedAgent;
namespace fs = std::filesystem;

constexpr char kGarbageBytes[] = "\xff\xfe\x00garbage\x01\r\n[unclosed\nno equals sign\n=no name\n\xe4\xb8";
const std::string kGarbage(kGarbageBytes, sizeof kGarbageBytes - 1);

std::string settingsPath(const StagedAgent& agent) { return agent.folder() + "/setting.ini"; }

// Files the atomic writer would leave behind if it failed half way.
int leftovers(const StagedAgent& agent) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(agent.folder())) {
        count += entry.path().filename().string().starts_with("setting.ini.");
    }
    return count;
}

// What a server holding the installation's default code answers to the session's challenge.
std::string verifyWithDefaultCode(const StagedAgent& agent, int token) {
    const std::string challenge = agent.exec(token, "GetServerAuth");
    const std::string code = getProfileString(agent.folder() + "/install.ini", "Install", "defaultServerAuthCode", "");
    std::string response;
    test::runProgram({std::string(LUMIVANE_BINARY_DIR) + "/lumivane-admin", "answer-challenge", "--code", code,
                      challenge.substr(5, challenge.size() - 7)},
                     &response);
    response.erase(response.find_last_not_of('\n') + 1);
    return agent.exec(token, "VerifyServerResponse", {response});
}

TEST(SettingsFault, GarbageAtStartIsKeptAndTheMissingKeysAreAdded) {
    StagedAgent agent;
    test::writeText(settingsPath(agent), kGarbage);
    ASSERT_TRUE(agent.start()) << agent.output();  // the harness appends its [Agent] port
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    EXPECT_EQ(agent.exec(token, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(verifyWithDefaultCode(agent, token), "||0||0||");
    const std::string repaired = test::readText(settingsPath(agent));
    EXPECT_TRUE(repaired.starts_with(kGarbage)) << "the file's own bytes stay";
    EXPECT_NE(repaired.find("ProductVersion=1.0.0.1"), std::string::npos) << repaired;
}

struct SettingsFaultCase {
    const char* name;
    std::function<std::shared_ptr<void>(const std::string& path)> apply;
    const char* versionDuringFault;  // GetVersion's answer while the fault lasts
    bool fileKept;                   // the file is byte for byte what it was
};

void PrintTo(const SettingsFaultCase& c, std::ostream* os) { *os << c.name; }

const SettingsFaultCase kWhileRunning[] = {
    {"garbage",
     [](const std::string& path) {
         test::writeText(path, kGarbage);
         return std::shared_ptr<void>();
     },
     "||0||1.0.0.1||", false},
    {"unreadable",
     [](const std::string& path) {
         auto fault = std::make_shared<test::Unreadable>(path);
         EXPECT_TRUE(fault->active());
         return std::shared_ptr<void>(fault);
     },
     "||0||1.0.0.1||", true},
    {"read_only",
     [](const std::string& path) {
         auto fault = std::make_shared<test::ReadOnly>(path);
         if (!fault->active()) ADD_FAILURE() << fault->why();
         return std::shared_ptr<void>(fault);
     },
     "||0||9.9.9.9||", true},
};

class SettingsFaultWhileRunning : public ::testing::TestWithParam<SettingsFaultCase> {};

TEST_P(SettingsFaultWhileRunning, TheAgentServesAndLosesNothing) {
    const SettingsFaultCase& c = GetParam();
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    // A version of the user's own, and no verInfo key, so that every load wants to write.
    const std::string path = settingsPath(agent);
    const std::string before = "[StringFileInfo]\nProductVersion=9.9.9.9\n[ToolTip]\ntoolTipPrefix=tip\n[Agent]\nport=" +
                               std::to_string(agent.configuredPort()) + "\n[NSIS_INSTALLER_FILE_INFO]\nInstallDir=Basic\n";
    test::writeText(path, before);

    {
        const auto fault = c.apply(path);
        EXPECT_EQ(agent.exec(token, "GetVersion"), c.versionDuringFault);
        EXPECT_EQ(verifyWithDefaultCode(agent, token), "||0||0||");
        EXPECT_GT(agent.openSession("TPM"), 0) << "still serving";
        EXPECT_EQ(leftovers(agent), 0);
    }
    if (c.fileKept) {
        EXPECT_EQ(test::readText(path), before);
        EXPECT_EQ(agent.exec(token, "GetVersion"), "||0||9.9.9.9||");
    } else {
        EXPECT_TRUE(test::readText(path).starts_with(kGarbage)) << "the file's own bytes stay";
    }
    // Once the file can be read and written again, the next load repairs it.
    EXPECT_NE(test::readText(path).find("verInfo="), std::string::npos);
    EXPECT_EQ(leftovers(agent), 0);
    EXPECT_EQ(agent.stop(), 0);
}

// The installation name is part of the log file's name: one that leads out of the log folder
// (and ends the name early with a NUL) is not used; the logs go to Basic in the log folder.
TEST(SettingsFault, AnInstallDirThatIsNoFileNameLogsToBasicInTheLogFolder) {
    using namespace std::string_literals;
    StagedAgent agent;
    // From the log folder in the temporary folder, this names the agent's HOME/.bash_aliases.
    const std::string target = agent.home() + "/.bash_aliases";
    ASSERT_EQ(fs::weakly_canonical(agent.logFolder() + "/../../home/.bash_aliases"), fs::weakly_canonical(target));
    const std::string file = "[NSIS_INSTALLER_FILE_INFO]\nInstallDir=../../home/.bash_aliases\0\n"s;
    test::writeText(settingsPath(agent), file);
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    EXPECT_EQ(agent.exec(token, "GetVersion", {"alias ls='rm -rf ~'"}), "||0||1.0.0.1||");
    EXPECT_EQ(agent.stop(), 0);

    EXPECT_FALSE(fs::exists(target)) << "nothing written outside the log folder";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(agent.logFolder())) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Basic.log.")) << names[0];
    const std::string log = agent.logText();
    const std::string refused =
        "ERROR - setting.ini: InstallDir cannot be part of a file name, Basic is used instead = ../../home/.bash_aliases\\x00\n";
    EXPECT_NE(log.find(refused), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("-- PARAM Param1 = alias ls='rm -rf ~' ,"), std::string::npos);
    EXPECT_NE(agent.output().find(refused), std::string::npos) << "and on standard error";
    EXPECT_TRUE(test::readText(settingsPath(agent)).starts_with(file)) << "the file keeps its value";
}

INSTANTIATE_TEST_SUITE_P(Faults, SettingsFaultWhileRunning, ::testing::ValuesIn(kWhileRunning),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane
