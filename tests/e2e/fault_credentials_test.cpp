// A localhost certificate or key that is damaged: at start the agent ends with its error texts
// and an exit status (no crash) and leaves the files as they are; damaged while it runs, it
// goes on serving with the credentials it read at start until the next start.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fault_support.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using test::StagedAgent;

// Runs the staged agent in the foreground on a free port, for a start that must fail; its exit
// status (-1 when a signal ended it) and output.
int runToTheEnd(const StagedAgent& agent, std::string& output) {
    test::writeText(agent.folder() + "/setting.ini", "[Agent]\nport=" + std::to_string(test::freeLocalPort()) + "\n");
    return agent.runToEnd({"NOTRAY"}, output);
}

struct CredentialFault {
    const char* name;
    const char* file;
    // Damages the file; may return an object that undoes the damage when it goes.
    std::function<std::shared_ptr<void>(const std::string& path)> damage;
    const char* logged;
};

void PrintTo(const CredentialFault& c, std::ostream* os) { *os << c.name; }

const CredentialFault kFaults[] = {
    {"key_garbage", "localhost.key.der",
     [](const std::string& path) {
         test::writeText(path, "garbage");
         return std::shared_ptr<void>();
     },
     "ERROR - https 服務啟動失敗"},
    {"certificate_cut_short", "localhost.crt.der",
     [](const std::string& path) {
         const std::string der = test::readText(path);
         test::writeText(path, der.substr(0, der.size() / 2));
         return std::shared_ptr<void>();
     },
     "ERROR - https 服務啟動失敗"},
    {"key_of_another_installation", "localhost.key.der",
     [](const std::string& path) {
         EXPECT_EQ(test::runProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                     "-outform", "DER", "-out", path}),
                   0);
         return std::shared_ptr<void>();
     },
     "ERROR - https 服務啟動失敗"},
    {"key_unreadable", "localhost.key.der",
     [](const std::string& path) {
         auto fault = std::make_shared<test::Unreadable>(path);
         EXPECT_TRUE(fault->active());
         return std::shared_ptr<void>(fault);
     },
     "ERROR - 載入資源檔(IDR_LOCAL_KEY)失敗 !"},
};

class CredentialFaultAtStart : public ::testing::TestWithParam<CredentialFault> {};

TEST_P(CredentialFaultAtStart, EndsWithItsTextsAndKeepsTheFiles) {
    const CredentialFault& c = GetParam();
    StagedAgent agent;
    const std::string path = agent.folder() + "/" + c.file;
    const auto fault = c.damage(path);
    const std::string cert = test::readText(agent.folder() + "/localhost.crt.der");
    const std::string key = test::readText(agent.folder() + "/localhost.key.der");

    std::string output;
    EXPECT_EQ(runToTheEnd(agent, output), 1) << output;
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    EXPECT_NE(output.find("ERROR - https 服務啟動失敗"), std::string::npos) << output;
    EXPECT_EQ(test::readText(agent.folder() + "/localhost.crt.der"), cert);
    EXPECT_EQ(test::readText(agent.folder() + "/localhost.key.der"), key);
}

INSTANTIATE_TEST_SUITE_P(Faults, CredentialFaultAtStart, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialFault, DamagedWhileRunningTheAgentServesUntilTheNextStart) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    test::writeText(agent.folder() + "/localhost.crt.der", "garbage");
    test::writeText(agent.folder() + "/localhost.key.der", "garbage");

    // New connections, each with a new TLS handshake.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.exec(token, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_GT(agent.openSession("TPM"), 0);
    EXPECT_EQ(agent.stop(), 0);

    EXPECT_FALSE(agent.start());
    EXPECT_NE(agent.output().find("ERROR - https 服務啟動失敗"), std::string::npos) << agent.output();
}

}  // namespace
}  // namespace lumivane
