// A component library changed under a running agent: the sessions already open go on with the
// library they loaded, unchanged, the next InitDLL checks the folder afresh and refuses what no
// longer verifies, the agent serves throughout, and once the file is back every kind opens again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fault_support.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using test::StagedAgent;
namespace fs = std::filesystem;

constexpr const char* kDamaged = "VESKPkcs11ATL.dll";
// Each library kind with a method that goes into its component.
const std::pair<const char*, const char*> kProbes[] = {
    {"CAPI", "GetErrorCode"}, {"PKCS11", "GetErrorCode"}, {"ATM", "GetCardType"}, {"CARD", "GetCardType"}};

std::string initDllAnswer(const StagedAgent& agent, const std::string& kind) { return agent.get({{"InitDLL", kind}}); }

bool isToken(const std::string& answer) { return test::tokenOf(answer) >= 0; }

struct FileFault {
    const char* name;
    // Damages the file; may return an object that undoes the damage when it goes.
    std::function<std::shared_ptr<void>(const std::string& path, const std::string& other)> apply;
    // What the next InitDLL of the damaged kind answers, and whether the other kinds still open.
    const char* damagedKindAnswer;
    bool othersOpen;
};

void copyOver(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);  // writes into the same file
}

void PrintTo(const FileFault& fault, std::ostream* os) { *os << fault.name; }

const FileFault kFaults[] = {
    {"deleted",
     [](const std::string& path, const std::string&) {
         fs::remove(path);
         return std::shared_ptr<void>();
     },
     "||-1||中介程式 PKCS11 DLL 載入失敗||", true},
    // As an installer replaces a file: a new file renamed over it.
    {"replaced",
     [](const std::string& path, const std::string& other) {
         fs::copy_file(other, path + ".new");
         fs::rename(path + ".new", path);
         return std::shared_ptr<void>();
     },
     "||-1||驗證 DLL 檔失敗(3)||", false},
    // As cp replaces a file: the same file written over, under the library the agent runs.
    {"overwritten_in_place",
     [](const std::string& path, const std::string& other) {
         copyOver(other, path);
         return std::shared_ptr<void>();
     },
     "||-1||驗證 DLL 檔失敗(3)||", false},
    {"truncated_in_place",
     [](const std::string& path, const std::string&) {
         fs::resize_file(path, 0);
         return std::shared_ptr<void>();
     },
     "||-1||驗證 DLL 檔失敗(3)||", false},
    {"unreadable",
     [](const std::string& path, const std::string&) {
         auto fault = std::make_shared<test::Unreadable>(path);
         EXPECT_TRUE(fault->active());
         return std::shared_ptr<void>(fault);
     },
     "||-1||驗證 DLL 檔失敗(3)||", false},
};

class ComponentFileFaultTest : public ::testing::TestWithParam<FileFault> {
protected:
    void SetUp() override {
        test::AgentOptions options;
        options.stageOptions = {"--fixtures"};
        agent_ = std::make_unique<StagedAgent>(options);
        fs::copy_file(path(), genuine_.path() + "/genuine");
        // An unsigned library of the same kind: the variant that lacks some exports.
        fs::copy_file(std::string(LUMIVANE_MISSING_FIXTURE_DIR) + "/" + kDamaged, genuine_.path() + "/other");
        ASSERT_TRUE(agent_->start()) << agent_->output();
        for (const auto& [kind, method] : kProbes) {
            const int token = agent_->openSession(kind);
            ASSERT_GT(token, 0) << kind;
            sessions_[kind] = {token, agent_->exec(token, method)};
            ASSERT_EQ(sessions_[kind].second.rfind("||0||", 0), 0u) << kind << " " << sessions_[kind].second;
        }
    }

    std::string path() const { return agent_->folder() + "/" + kDamaged; }

    // Every session opened before the fault still reaches its component and answers as it did.
    void expectSessionsUnchanged(const char* when) const {
        for (const auto& [kind, method] : kProbes) {
            const auto& [token, answer] = sessions_.at(kind);
            EXPECT_EQ(agent_->exec(token, method), answer) << kind << " " << when;
            EXPECT_EQ(agent_->exec(token, "GetVersion"), "||0||1.0.0.1||") << kind << " " << when;
        }
    }

    test::TempFolder genuine_;
    std::unique_ptr<StagedAgent> agent_;
    std::map<std::string, std::pair<int, std::string>> sessions_;
};

TEST_P(ComponentFileFaultTest, OpenSessionsGoOnAndTheNextInitDllRefusesTheFile) {
    const FileFault& fault = GetParam();
    {
        const auto undo = fault.apply(path(), genuine_.path() + "/other");
        expectSessionsUnchanged("after the fault");
        EXPECT_EQ(initDllAnswer(*agent_, "PKCS11"), fault.damagedKindAnswer);
        for (const char* kind : {"CAPI", "TPM"}) {
            const std::string answer = initDllAnswer(*agent_, kind);
            EXPECT_EQ(isToken(answer), fault.othersOpen) << kind << " " << answer;
        }
        if (!fault.othersOpen) {
            EXPECT_NE(agent_->logText().find("ERROR - " + path()), std::string::npos) << "the failing file is logged";
        }
        EXPECT_EQ(agent_->get({}), "") << "still serving";
    }

    // The genuine file back, as an installer puts it: every kind opens again.
    fs::copy_file(genuine_.path() + "/genuine", path() + ".new");
    fs::rename(path() + ".new", path());
    for (const char* kind : {"CAPI", "PKCS11", "ATM", "CARD", "TPM"}) EXPECT_GT(agent_->openSession(kind), 0) << kind;
    expectSessionsUnchanged("after the repair");

    // The shutdown still reaches the component of the PKCS11 session (its forced Logout).
    EXPECT_EQ(agent_->stop(), 0);
    EXPECT_NE(agent_->logText().find("強制 Logout() = (int)0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, ComponentFileFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivane
