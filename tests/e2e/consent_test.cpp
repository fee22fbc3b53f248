// Who may use the user's keys and files, over HTTPS against the staged agent with the project's
// own CAPI component over a throw-away NSS database that holds the user's certificate and key,
// and its PKCS11 component over SoftHSM2. A page of a site nobody approved, a file page ("null")
// and a browser request without an Origin open nothing; a site the installation approved runs
// what needs no confirmation, and, with no desktop to ask in, what needs one only when the
// installation allows unattended use. The user's own answers (sites.ini) are kept per user and
// changed with lumivane-admin while the agent runs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "component_e2e.h"
#include "platform/profile.h"
#include "support/agent_process.h"
#include "support/commands.h"

namespace lumivane::test {
namespace {

const std::string kBank = "https://bank.example";
const std::string kNoDesktop = "||-1||沒有桌面可詢問使用者, 此網站未經允許||";
const std::string kDenied = "||-1||使用者不允許此網站使用本機的安控元件||";
const std::string kNoOrigin = "||-1||瀏覽器送出的指令沒有 Origin, 不予執行||";

// A page's request: the Origin header when given, and the Fetch metadata a browser adds.
struct Sender {
    const char* what;
    std::optional<std::string> origin;
    bool fetchMetadata;
};

std::string sendAs(const StagedAgent& agent, const Sender& sender, const httplib::Params& params) {
    auto client = agent.client();
    httplib::Headers headers;
    if (sender.origin) headers.emplace("Origin", *sender.origin);
    if (sender.fetchMetadata) {
        headers.emplace("Sec-Fetch-Site", "cross-site");
        headers.emplace("Sec-Fetch-Mode", "no-cors");
    }
    const auto res = client->Get("/VESK", params, headers);
    return res ? res->body : "(no answer: " + httplib::to_string(res.error()) + ")";
}

const Sender kBankPage{"the approved bank", kBank, true};

std::string execAs(const StagedAgent& agent, const Sender& sender, int token, const std::string& method,
                   const std::vector<std::string>& params = {}) {
    return sendAs(agent, sender, execParams(token, method, params));
}

bool refusedForm(const std::string& answer) { return answer == "||-1||-1||" || answer == "||-1||||"; }

std::vector<std::string> environmentOf(const StagedAgent& agent) {
    return {"HOME=" + agent.home(), "XDG_CONFIG_HOME=" + agent.home() + "/.config", "PATH=/usr/bin:/bin"};
}

int adminAs(const StagedAgent& agent, const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::vector<std::string> argv{std::string(LUMIVANE_BINARY_DIR) + "/lumivane-admin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> environment = environmentOf(agent);
    std::string ignored;
    return runProgram(argv, output ? output : &ignored, &environment);
}

class StoreConsent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!componentBuilt("VESKCapiATL.dll")) GTEST_SKIP() << "the CAPI component library is not built in components/";
        if (!material.skipReason().empty()) GTEST_SKIP() << material.skipReason();
        ASSERT_TRUE(material.made()) << material.output();
        // The user's certificate and key, as the browser's store holds them.
        std::string out;
        ASSERT_EQ(runProgram({"pk12util", "-i", material.pfx(), "-d", material.store(), "-W", kPassword}, &out), 0) << out;
        AgentOptions options;
        options.stageOptions = {"--components", "--fixtures", "--capi-store", material.store(), "--allow-site", kBank};
        options.environment["LSAN_OPTIONS"] =
            "suppressions=" + std::string(LUMIVANE_SOURCE_DIR) + "/tests/libraries/capi/nss_leaks.supp";
        agent = std::make_unique<StagedAgent>(options);
        ASSERT_TRUE(makeFolders(agent->home() + "/.ssh"));
        writeText(agent->home() + "/.ssh/id_rsa", "the user's SSH key\n");
        writeText(agent->home() + "/notes.txt", "the user's notes\n");
    }

    bool makeFolders(const std::string& path) { return runProgram({"mkdir", "-p", path}) == 0; }

    // What a page may not have done: the store still holds the user's certificate and key, and
    // no file of the user's changed or appeared.
    void expectUntouched() {
        std::string listed, keys;
        EXPECT_EQ(runProgram({"certutil", "-L", "-d", material.store()}, &listed), 0) << listed;
        EXPECT_NE(listed.find(kNickname), std::string::npos) << listed;
        EXPECT_EQ(runProgram({"certutil", "-K", "-d", material.store()}, &keys), 0) << keys;
        EXPECT_NE(keys.find(kNickname), std::string::npos) << keys;
        EXPECT_EQ(readText(agent->home() + "/.ssh/id_rsa"), "the user's SSH key\n");
        EXPECT_EQ(readText(agent->home() + "/notes.txt"), "the user's notes\n");
        EXPECT_EQ(readText(agent->home() + "/stolen.p12"), "");
    }

    // The operations of the attacks: each reveals, spends, changes or writes the user's keys or
    // files, and needs the user's confirmation.
    std::vector<std::pair<std::string, std::vector<std::string>>> operations() const {
        const std::string home = agent->home();
        return {
            {"SignPkcs7", {"I owe evil.example 1000000", "0"}},
            {"SignPkcs1Hashed", {"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", "0"}},
            {"CertDecryptPkcs7", {"MIIB", "0"}},
            {"DeleteIECert", {"0"}},
            {"CreatePKCS10", {"CN=evil", "2048", "1"}},
            {"CAPI_ExportPKCS12", {"", "0", "0", "evil-pass", home + "/stolen.p12", ""}},
            {"HashFile", {home + "/.ssh/id_rsa", "2"}},
            {"HashFile", {home + "/notes.txt", "2"}},
            {"CheckPfxFile", {material.pfx(), kPassword}},
            {"ChangePfxPasswd", {material.pfx(), kPassword, "new-pass", home + "/notes.txt", "0"}},
        };
    }

    StoreMaterial material;
    std::unique_ptr<StagedAgent> agent;
};

TEST_F(StoreConsent, PagesNobodyApprovedOpenNothingAndAnApprovedSiteNeedsAConfirmation) {
    ASSERT_TRUE(agent->start()) << agent->output();
    const Sender attackers[] = {
        {"a site nobody approved", "https://evil.example", true},
        {"a file page", "null", true},
        {"a look-alike of the bank", "https://bank.example.evil.example", true},
    };
    for (const Sender& attacker : attackers) {
        SCOPED_TRACE(attacker.what);
        for (const char* kind : {"CAPI", "PKCS11", "TPM", "ATM", "CARD"}) {
            EXPECT_EQ(sendAs(*agent, attacker, {{"InitDLL", kind}}), kNoDesktop) << kind;
        }
    }
    // A browser request without an Origin (an image, a script) runs no command at all, and still
    // finds the agent (an empty answer).
    const Sender noOrigin{"a browser request without an Origin", std::nullopt, true};
    EXPECT_EQ(sendAs(*agent, noOrigin, {{"InitDLL", "CAPI"}}), kNoOrigin);
    EXPECT_EQ(sendAs(*agent, noOrigin, {{"DLLToken", "1"}, {"ExecMethod", "GetVersion"}}), kNoOrigin);
    EXPECT_EQ(sendAs(*agent, noOrigin, {}), "");

    // The approved bank opens a session and reads what needs no confirmation...
    const int session = tokenOf(sendAs(*agent, kBankPage, {{"InitDLL", "CAPI"}}));
    ASSERT_GT(session, 0) << agent->logText();
    EXPECT_EQ(execAs(*agent, kBankPage, session, "GetIECertCount"), "||0||1||");
    EXPECT_EQ(execAs(*agent, kBankPage, session, "SelectSigner", {"", "0", "0"}), "||0||0||");
    // ...but with no one to ask, nothing that needs a confirmation reaches the component.
    for (const auto& [method, params] : operations()) {
        EXPECT_TRUE(refusedForm(execAs(*agent, kBankPage, session, method, params))) << method;
    }
    EXPECT_EQ(execAs(*agent, kBankPage, session, "GetIECertCount"), "||0||1||");
    const std::string log = agent->logText();
    EXPECT_NE(log.find("拒絕執行 SignPkcs7: 沒有桌面可詢問使用者"), std::string::npos) << log;
    EXPECT_NE(log.find("拒絕開啟服務子程序: 沒有桌面可詢問使用者, 此網站未經允許 = https://evil.example"), std::string::npos)
        << log;
    EXPECT_EQ(agent->stop(), 0) << agent->output();
    expectUntouched();
}

TEST_F(StoreConsent, AnUnattendedInstallationLetsItsApprovedSiteSignAsBefore) {
    ASSERT_TRUE(writeProfileString(agent->folder() + "/install.ini", "Consent", "unattended", "allow"));
    ASSERT_TRUE(agent->start()) << agent->output();
    EXPECT_EQ(sendAs(*agent, {"a site nobody approved", "https://evil.example", true}, {{"InitDLL", "CAPI"}}), kNoDesktop);
    const int session = tokenOf(sendAs(*agent, kBankPage, {{"InitDLL", "CAPI"}}));
    ASSERT_GT(session, 0) << agent->logText();
    ASSERT_EQ(execAs(*agent, kBankPage, session, "SelectSigner", {"Store Signer E2E", "0", "0"}), "||0||0||");
    const std::string text = "Transfer 250000 to 012-345678";
    const std::string signature = valueOf(execAs(*agent, kBankPage, session, "SignPkcs7", {text, "0"})).value_or("");
    ASSERT_FALSE(signature.empty()) << execAs(*agent, kBankPage, session, "GetErrorMsg");
    TempFolder scratch;
    std::string content, output;
    EXPECT_TRUE(opensslVerifies(scratch.path(), signature, material.ca(), content, output)) << output;
    EXPECT_EQ(content, text);
    EXPECT_NE(execAs(*agent, kBankPage, session, "HashFile", {agent->home() + "/notes.txt", "2"}), "||-1||||");
    // The path rules hold whatever the answer: nothing is written into the hidden SSH folder.
    EXPECT_TRUE(refusedForm(execAs(*agent, kBankPage, session, "CAPI_ExportPKCS12",
                                   {"", "0", "0", "evil-pass", agent->home() + "/.ssh/authorized_keys", ""})));
    EXPECT_EQ(readText(agent->home() + "/.ssh/authorized_keys"), "");
    EXPECT_EQ(agent->stop(), 0) << agent->output();
}

TEST(SiteAnswers, TheUsersAnswersAreKeptPerUserAndChangedWhileTheAgentRuns) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const Sender shop{"the shop", "https://shop.example", true};
    EXPECT_EQ(sendAs(agent, shop, {{"InitDLL", "TPM"}}), kNoDesktop);

    std::string out;
    ASSERT_EQ(adminAs(agent, {"sites", "deny", "https://shop.example"}, &out), 0) << out;
    EXPECT_EQ(sendAs(agent, shop, {{"InitDLL", "TPM"}}), kDenied);
    ASSERT_EQ(adminAs(agent, {"sites", "allow", "https://shop.example"}, &out), 0) << out;
    const int session = tokenOf(sendAs(agent, shop, {{"InitDLL", "TPM"}}));
    ASSERT_GT(session, 0) << agent.logText();
    EXPECT_EQ(execAs(agent, shop, session, "GetVersion"), "||0||1.0.0.1||");
    ASSERT_EQ(adminAs(agent, {"sites", "list"}, &out), 0) << out;
    EXPECT_EQ(out, "https://shop.example allow remembered\n");

    // Forgotten: the site's open session serves it no more, and its next InitDLL asks again.
    ASSERT_EQ(adminAs(agent, {"sites", "forget", "https://shop.example"}, &out), 0) << out;
    EXPECT_EQ(execAs(agent, shop, session, "GetVersion"), kDenied);
    EXPECT_EQ(sendAs(agent, shop, {{"InitDLL", "TPM"}}), kNoDesktop);

    // What is no origin is neither kept nor accepted; "null" is never remembered.
    EXPECT_NE(adminAs(agent, {"sites", "allow", "null"}, &out), 0);
    EXPECT_NE(adminAs(agent, {"sites", "allow", "https://shop.example/path"}, &out), 0);
    EXPECT_NE(adminAs(agent, {"sites", "forget", "https://never.example"}, &out), 0);
    EXPECT_EQ(readText(agent.home() + "/.config/lumivane/sites.ini").find("null"), std::string::npos);
    // The file is the user's, outside the program folder.
    EXPECT_EQ(readText(agent.folder() + "/sites.ini"), "");
}

TEST(TokenConsent, ATokenSessionsOwnLogInConfirmsItsSignatures) {
    if (!componentBuilt("VESKPkcs11ATL.dll")) GTEST_SKIP() << "the PKCS11 component library is not built in components/";
    SoftwareToken token("rsa");
    if (!token.skipReason().empty()) GTEST_SKIP() << token.skipReason();
    ASSERT_TRUE(token.made()) << token.output();
    AgentOptions options;
    options.stageOptions = {"--components", "--fixtures", "--pkcs11-module", token.module(), "--allow-site", kBank};
    options.environment["SOFTHSM2_CONF"] = token.conf();
    StagedAgent agent(options);
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_EQ(sendAs(agent, {"a site nobody approved", "https://evil.example", true}, {{"InitDLL", "PKCS11"}}), kNoDesktop);

    const int session = tokenOf(sendAs(agent, kBankPage, {{"InitDLL", "PKCS11"}}));
    ASSERT_GT(session, 0) << agent.logText();
    // Not logged in: a signature needs a confirmation, which no one can give here.
    EXPECT_EQ(execAs(agent, kBankPage, session, "SignPKCS7", {"before the log-in"}), "||-1||-1||");
    EXPECT_EQ(execAs(agent, kBankPage, session, "Login", {"000000", ""}), "||0||160||");
    EXPECT_EQ(execAs(agent, kBankPage, session, "SignPKCS7", {"after a wrong PIN"}), "||-1||-1||");
    ASSERT_EQ(execAs(agent, kBankPage, session, "Login", {kPin, ""}), "||0||0||");
    ASSERT_EQ(execAs(agent, kBankPage, session, "SelectCert", {"0"}), "||0||0||");
    const std::string text = "Transfer 250000 to 012-345678";
    ASSERT_EQ(execAs(agent, kBankPage, session, "SignPKCS7", {text}), "||0||0||");
    TempFolder scratch;
    std::string content, output;
    EXPECT_TRUE(opensslVerifies(scratch.path(), valueOf(execAs(agent, kBankPage, session, "GetPKCS7Data")).value_or(""),
                                token.ca(), content, output))
        << output;
    EXPECT_EQ(content, text);
    // The token's certificates are deleted only with a confirmation, log-in or not.
    EXPECT_EQ(execAs(agent, kBankPage, session, "ClearExpiredCert"), "||-1||-1||");
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

}  // namespace
}  // namespace lumivane::test
