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

// A library planted beside a list that does not name it: the list's files all match, but the list
// vouches only for what it names, so the planted library fails as a changed listed one does and
// never runs, while the listed kinds open and work. With a signature of the component CA (the
// way the maker ships a library the list does not yet name) it passes.
TEST(UnlistedLibraryTest, APlantedLibraryTheListDoesNotNameNeverRuns) {
    test::AgentOptions options;
    options.stageOptions = {"--fixtures"};
    test::TempFolder calls;
    const std::string callLog = calls.path() + "/calls.log";
    options.environment["LUMIVANE_FIXTURE_LOG"] = callLog;
    StagedAgent agent(options);
    const std::string planted = agent.folder() + "/VESKCapiATL.dll";
    fs::remove(planted);
    ASSERT_TRUE(agent.signList()) << "every file but the CAPI library listed";
    fs::copy_file(std::string(LUMIVANE_BINARY_DIR) + "/tests/fixtures/VESKCapiATL.dll", planted);
    ASSERT_TRUE(agent.start()) << agent.output();

    EXPECT_EQ(initDllAnswer(agent, "CAPI"), "||-1||驗證 DLL 檔失敗(3)||");
    EXPECT_EQ(initDllAnswer(agent, "capi"), "||-1||驗證 DLL 檔失敗(3)||");
    const std::string log = agent.logText();
    EXPECT_NE(log.find("(2)驗證所有 DLL 檔失敗"), std::string::npos) << log;
    EXPECT_NE(log.find("(3)驗證所有 DLL 檔失敗"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR - " + planted), std::string::npos) << "the planted file is logged\n" << log;
    EXPECT_EQ(log.find("建立 CAPI 服務子程序"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(callLog)) << "the planted library ran: " << test::readText(callLog);

    // The listed kinds open and reach their components (whose calls the call log records).
    for (const auto& [kind, method] : kProbes) {
        if (std::string(kind) == "CAPI") continue;
        const int token = agent.openSession(kind);
        ASSERT_GT(token, 0) << kind;
        EXPECT_EQ(agent.exec(token, method).rfind("||0||", 0), 0u) << kind;
    }
    EXPECT_GT(agent.openSession("TPM"), 0);
    EXPECT_NE(test::readText(callLog).find("GetCardType"), std::string::npos) << test::readText(callLog);

    ASSERT_TRUE(agent.signComponents({planted}));
    const int capi = agent.openSession("CAPI");
    ASSERT_GT(capi, 0) << "signed by the component CA, it passes without a list entry";
    EXPECT_EQ(agent.exec(capi, "GetErrorCode").rfind("||0||", 0), 0u);
    EXPECT_EQ(agent.get({}), "") << "still serving";
}

// The desktop shell's module is code of the agent's own: the list names it, and a changed module
// fails the check of every InitDLL.
TEST(DesktopModuleTest, TheListNamesTheShellModuleAndAChangedOneFailsTheCheck) {
    StagedAgent agent;
    const std::string module = agent.folder() + "/lumivane45-desktop.so";
    if (!fs::exists(module)) GTEST_SKIP() << "built without the desktop shell";
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_TRUE(isToken(initDllAnswer(agent, "TPM")));
    fs::resize_file(module, fs::file_size(module) + 1);
    // As for the agent's own file: the listed files fail, and no component signature stands in.
    EXPECT_EQ(initDllAnswer(agent, "TPM"), "||-1||驗證 DLL 檔失敗(2)||");
    EXPECT_NE(agent.logText().find("ERROR - (2)驗證所有 DLL 檔失敗"), std::string::npos);
}

}  // namespace
}  // namespace lumivane
