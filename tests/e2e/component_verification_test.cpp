// The component file check as a page meets it: InitDLL on a staged folder opens sessions only
// while the maker-signed list or the components' own signatures vouch for the files, and every
// InitDLL checks the folder afresh.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/profile.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using test::AgentOptions;
using test::StagedAgent;
namespace fs = std::filesystem;

bool fixturesBuilt() {
    const fs::path dir = fs::path(LUMIVANE_BINARY_DIR) / "tests" / "fixtures";
    if (!fs::is_directory(dir)) return false;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".dll") return true;
    }
    return false;
}

// A staged folder with the component libraries: the fixture libraries when they are built,
// otherwise stand-ins (the checks only read their bytes), signed and listed with the maker's keys.
class ComponentVerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        AgentOptions options;
        if (realLibraries_) options.stageOptions.push_back("--fixtures");
        agent_ = std::make_unique<StagedAgent>(options);
        if (!realLibraries_) {
            for (const char* name : {"VESKCapiATL.dll", "VESKATM.dll"}) {
                test::writeText(path(name), std::string("stand-in component ") + name);
            }
            ASSERT_TRUE(agent_->signComponents({path("VESKCapiATL.dll"), path("VESKATM.dll")}));
            ASSERT_TRUE(agent_->signList());
        }
        ASSERT_TRUE(agent_->start()) << agent_->output();
    }

    std::string path(const std::string& name) const { return agent_->folder() + "/" + name; }
    std::string initDll(const std::string& kind) const { return agent_->get({{"InitDLL", kind}}); }

    // What InitDLL CAPI answers once the check has passed.
    std::string capiAfterPassing() const {
        return realLibraries_ ? "token" : "||-1||中介程式 CAPI DLL 載入失敗||";
    }
    std::string capiAnswer() const {
        const std::string answer = initDll("CAPI");
        return test::tokenOf(answer) >= 0 ? "token" : answer;
    }

    const bool realLibraries_ = fixturesBuilt();
    std::unique_ptr<StagedAgent> agent_;
};

TEST_F(ComponentVerificationTest, AReplacedComponentIsCaughtAtTheNextInitDll) {
    ASSERT_GT(agent_->openSession("TPM"), 0);
    EXPECT_EQ(capiAnswer(), capiAfterPassing());

    const std::string genuine = test::readText(path("VESKCapiATL.dll"));
    test::writeText(path("VESKCapiATL.dll"), genuine.substr(0, genuine.size() / 2) + "replaced");
    EXPECT_EQ(initDll("CAPI"), "||-1||驗證 DLL 檔失敗(3)||");
    EXPECT_EQ(initDll("TPM"), "||-1||驗證 DLL 檔失敗(3)||") << "every kind is checked, TPM too";
    const std::string log = agent_->logText();
    EXPECT_NE(log.find("(2)驗證所有 DLL 檔失敗"), std::string::npos) << log;
    EXPECT_NE(log.find("(3)驗證所有 DLL 檔失敗"), std::string::npos) << log;
    EXPECT_NE(log.find(path("VESKCapiATL.dll")), std::string::npos) << "the failing path is logged\n" << log;

    test::writeText(path("VESKCapiATL.dll"), genuine);
    EXPECT_GT(agent_->openSession("TPM"), 0) << "the next InitDLL checks from scratch";
}

TEST_F(ComponentVerificationTest, EachOutcomeHasItsAnswer) {
    const std::string list = test::readText(path("Lumivane.ini"));
    test::writeText(path("Lumivane.ini"), list.substr(0, list.size() - 2));
    EXPECT_EQ(initDll("TPM"), "||-1||驗證 DLL 檔失敗(1)||");
    EXPECT_NE(agent_->logText().find("(1)載入 Lumivane.ini 失敗"), std::string::npos);
    test::writeText(path("Lumivane.ini"), list);
    EXPECT_GT(agent_->openSession("TPM"), 0);

    // No library left at all: the list fails and the signature walk finds nothing.
    for (const auto& entry : fs::directory_iterator(agent_->folder())) {
        if (entry.path().extension() == ".dll") fs::remove(entry.path());
    }
    EXPECT_EQ(initDll("TPM"), "||-1||驗證 DLL 檔失敗(2)||");
}

// When the list does not match (here it names a file that is gone), the components' own
// signatures decide: all signed by the staged CA, so the session opens; an unsigned component
// with a component name then fails it.
TEST_F(ComponentVerificationTest, SignedComponentsDecideWhenTheListDoesNotMatch) {
    test::writeText(path("extra.bin"), "listed, then removed");
    ASSERT_TRUE(agent_->signList({"VESKCapiATL.dll", "extra.bin"}));
    fs::remove(path("extra.bin"));

    EXPECT_GT(agent_->openSession("TPM"), 0);
    const std::string log = agent_->logText();
    const auto listFailed = log.find("(2)驗證所有 DLL 檔失敗");
    ASSERT_NE(listFailed, std::string::npos) << log;
    EXPECT_NE(log.find("驗證所有 DLL 檔 : 成功", listFailed), std::string::npos) << log;
    EXPECT_NE(agent_->output().find("Serial Number: "), std::string::npos) << agent_->output();

    test::writeText(path("VESKPkcs11ATL_helper.dll"), "unsigned");
    EXPECT_EQ(initDll("TPM"), "||-1||驗證 DLL 檔失敗(3)||");
    EXPECT_NE(agent_->logText().find(path("VESKPkcs11ATL_helper.dll")), std::string::npos);
    test::writeText(path("unrelated.dll"), "unsigned, but no component name");
    fs::remove(path("VESKPkcs11ATL_helper.dll"));
    EXPECT_GT(agent_->openSession("TPM"), 0);
}

// A list sealed with any other key could never be opened by the agent: the tool refuses to write it.
TEST_F(ComponentVerificationTest, SignListRefusesAKeyThatDoesNotMatchTheListKey) {
    const std::string otherKey = agent_->folder() + "/../other-maker.pem";
    ASSERT_EQ(test::runProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                "-out", otherKey}),
              0);
    const std::string list = test::readText(path("Lumivane.ini"));
    std::string output;
    EXPECT_EQ(test::runAdmin({"sign-list", "--key", otherKey, agent_->folder()}, &output), 1);
    EXPECT_NE(output.find("does not match"), std::string::npos) << output;
    EXPECT_EQ(test::readText(path("Lumivane.ini")), list);
    EXPECT_GT(agent_->openSession("TPM"), 0);
}

// A server answers the agent's challenge by the documented rule, computed here by the admin tool
// and by openssl, as a server integrator would.
TEST_F(ComponentVerificationTest, ServerAnswersTheChallengeByTheDocumentedRule) {
    const int token = agent_->openSession("TPM");
    ASSERT_GT(token, 0);
    const auto challengeOf = [&] {
        const std::string answer = agent_->exec(token, "GetServerCode");
        return answer.substr(5, answer.size() - 7);  // "||0||" text "||"
    };

    std::string response;
    const std::string challenge = challengeOf();
    ASSERT_EQ(test::runAdmin({"answer-challenge", "--folder", agent_->folder(), challenge}, &response), 0);
    response.erase(response.find_last_not_of('\n') + 1);
    EXPECT_EQ(agent_->exec(token, "VerifyServerResponse", {response}), "||0||0||");
    EXPECT_EQ(agent_->exec(token, "VerifyServerResponse", {response}), "||0||3004||") << "answered once only";

    // openssl dgst -sha256 -hmac CODE over the challenge text; lower-case hex is accepted too.
    const std::string second = challengeOf();
    const std::string challengeFile = agent_->folder() + "/../challenge.txt";
    test::writeText(challengeFile, second);
    std::string code;
    ASSERT_EQ(test::runProgram({"sed", "-n", "s/^defaultServerAuthCode=//p", path("install.ini")}, &code), 0);
    code.erase(code.find_last_not_of('\n') + 1);
    std::string dgst;
    ASSERT_EQ(test::runProgram({"openssl", "dgst", "-sha256", "-hmac", code, challengeFile}, &dgst), 0);
    const std::string hmac = dgst.substr(dgst.rfind(' ') + 1, 64);
    EXPECT_EQ(agent_->exec(token, "VerifyServerResponse", {hmac}), "||0||0||") << dgst;
    EXPECT_EQ(agent_->exec(token, "VerifyServerResponse", {response}), "||0||3004||");
}

// A code set with encipher-auth-code replaces the installation's default at the next challenge.
TEST_F(ComponentVerificationTest, EncipheredCodeInSettingsIsTheCodeInUse) {
    const std::string code = "NEWCODE1-1A2B-3C4D-5E6F";
    std::string value;
    ASSERT_EQ(test::runAdmin({"encipher-auth-code", "--folder", agent_->folder(), code}, &value), 0);
    value.erase(value.find_last_not_of('\n') + 1);
    ASSERT_TRUE(writeProfileString(path("setting.ini"), "SERVER_AUTH", "TAG_ServerAuthCode", value));

    const int token = agent_->openSession("TPM");
    ASSERT_GT(token, 0);
    const auto answerWith = [&](const std::vector<std::string>& codeOption) {
        const std::string answer = agent_->exec(token, "GetServerAuth");
        std::vector<std::string> args{"answer-challenge"};
        args.insert(args.end(), codeOption.begin(), codeOption.end());
        args.push_back(answer.substr(5, answer.size() - 7));
        std::string response;
        EXPECT_EQ(test::runAdmin(args, &response), 0);
        response.erase(response.find_last_not_of('\n') + 1);
        return agent_->exec(token, "VerifyServerResponse", {response});
    };
    EXPECT_EQ(answerWith({"--code", code}), "||0||0||");
    EXPECT_EQ(answerWith({"--folder", agent_->folder()}), "||0||0||") << "the tool reads the same code";
    std::string defaultCode;
    test::runProgram({"sed", "-n", "s/^defaultServerAuthCode=//p", path("install.ini")}, &defaultCode);
    defaultCode.erase(defaultCode.find_last_not_of('\n') + 1);
    EXPECT_EQ(answerWith({"--code", defaultCode}), "||0||3004||");
}

}  // namespace
}  // namespace lumivane
