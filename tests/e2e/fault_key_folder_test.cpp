// The device key folder made read-only while the agent runs: a new key is refused with the
// store's code, the keys already there stay usable and untouched, and once the folder can be
// written again new keys are made as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fault_support.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using test::StagedAgent;
namespace fs = std::filesystem;

std::map<std::string, std::string> folderContent(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = test::readText(entry.path().string());
    }
    return files;
}

TEST(KeyFolderFault, AReadOnlyFolderRefusesNewKeysAndKeepsTheOldOnesWorking) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    ASSERT_EQ(agent.exec(token, "setProvider", {"1"}), "||0||0||");
    ASSERT_EQ(agent.exec(token, "genECCKey", {"kept"}), "||0||0||");
    const std::string keptPublicKey = agent.exec(token, "getPubKey");
    const std::string keys = agent.folder() + "/keys";
    const auto before = folderContent(keys);
    ASSERT_EQ(before.size(), 1u);

    {
        test::ReadOnly readOnly(keys);
        if (!readOnly.active()) GTEST_SKIP() << readOnly.why();
        EXPECT_EQ(agent.exec(token, "genECCKey", {"new"}), "||0||2004||");
        EXPECT_EQ(agent.exec(token, "genECCKey", {"kept"}), "||0||2004||") << "never replaced, never lost";
        EXPECT_EQ(agent.exec(token, "selectSigner", {"kept"}), "||0||0||");
        EXPECT_EQ(agent.exec(token, "getPubKey"), keptPublicKey);
        EXPECT_EQ(agent.exec(token, "sign", {"text to sign"}), "||0||0||");
        EXPECT_GT(agent.exec(token, "getSignature").size(), 20u);
        EXPECT_EQ(folderContent(keys), before);
    }
    EXPECT_EQ(agent.exec(token, "genECCKey", {"new"}), "||0||0||");
    EXPECT_EQ(folderContent(keys).size(), 2u);
    EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace lumivane
