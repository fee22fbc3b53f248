// The project's own PKCS11 component in a staged agent, over HTTPS: a SoftHSM2 token made for the
// run by scripts/software-token.sh, a PKCS#7 signature made through the agent's PKCS11 session
// and checked by openssl cms -verify against the token's test CA (not by the component), and the
// test doubles filling in only the kinds without a real library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "component_e2e.h"
#include "platform/profile.h"
#include "support/agent_process.h"
#include "support/commands.h"

namespace lumivane::test {
namespace {

AgentOptions componentAgent(const SoftwareToken& token) {
    AgentOptions options;
    // Two sites may use the agent; the component's own checks are what these tests prove, so no
    // confirmation is asked.
    options.stageOptions = {"--components", "--fixtures", "--pkcs11-module", token.module(),
                            "--allow-site", "https://bank.example", "--allow-site", "https://evil.example", "--unattended"};
    options.environment["SOFTHSM2_CONF"] = token.conf();
    return options;
}

// Signs `text` on the session as a page does and answers the Base64 of the signature.
std::string signThroughAgent(const StagedAgent& agent, int session, const std::string& text) {
    EXPECT_EQ(agent.exec(session, "Login", {kPin, ""}), "||0||0||");
    EXPECT_EQ(agent.exec(session, "SelectCert", {"0"}), "||0||0||");
    EXPECT_NE(agent.exec(session, "GetSelectedCertSubject").find(kSigner), std::string::npos);
    EXPECT_EQ(agent.exec(session, "SignPKCS7", {text}), "||0||0||") << agent.exec(session, "GetErrorMsg");
    return valueOf(agent.exec(session, "GetPKCS7Data")).value_or("");
}

class Pkcs11ComponentOverHttps : public testing::TestWithParam<const char*> {};

TEST_P(Pkcs11ComponentOverHttps, SignsWithTheTokenAndTheSignatureVerifiesAgainstTheTestCa) {
    if (!componentBuilt("VESKPkcs11ATL.dll"))
        GTEST_SKIP() << "the PKCS11 component library is not built in components/";
    SoftwareToken token(GetParam());
    if (!token.skipReason().empty()) GTEST_SKIP() << token.skipReason();
    ASSERT_TRUE(token.made()) << token.output();

    StagedAgent agent(componentAgent(token));
    EXPECT_EQ(getProfileString(agent.folder() + "/install.ini", "PKCS11Component", "module", "", 4096),
              token.module());
    ASSERT_TRUE(agent.start()) << agent.output();
    const int session = agent.openSession("PKCS11");
    ASSERT_GT(session, 0) << agent.logText();

    // A wrong PIN is an error of the component, told by GetErrorCode and GetErrorMsg; the session
    // and the token go on.
    const auto refused = valueOf(agent.exec(session, "Login", {"13579", ""}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(*refused, "0");
    EXPECT_NE(agent.exec(session, "GetErrorCode"), "||0||0||");
    EXPECT_NE(agent.exec(session, "GetErrorMsg"), "||0||||");

    // Spaces, "&", "+", "%", Chinese and a line break reach the token as typed, as UTF-8.
    const std::string text = "Pay 100 € to 陳小明 & co.\n1+1=2, 50% done";
    const std::string signature = signThroughAgent(agent, session, text);
    ASSERT_FALSE(signature.empty()) << agent.exec(session, "GetErrorMsg");
    EXPECT_EQ(signature.find_first_of("\r\n"), std::string::npos);

    TempFolder scratch;
    std::string content, output;
    EXPECT_TRUE(opensslVerifies(scratch.path(), signature, token.ca(), content, output)) << output;
    EXPECT_EQ(content, text);
    // The check means something: the installation's own CA did not issue the signer.
    EXPECT_FALSE(opensslVerifies(scratch.path(), signature, agent.folder() + "/VESK.crt", content, output));

    // The component's own check, as the demo page uses it.
    EXPECT_EQ(agent.exec(session, "VerifyPKCS7", {signature}), "||0||0||") << agent.exec(session, "GetErrorMsg");
    EXPECT_NE(agent.exec(session, "GetVerifiedCertSubject").find(kSigner), std::string::npos);

    // The agent ends cleanly with the component and the module loaded (a sanitizer's report at
    // exit would make the status non-zero).
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, Pkcs11ComponentOverHttps, testing::Values("rsa", "ec"));

// Every export that reads a file a page names, given a device that never ends, a FIFO that no one
// writes, a folder and a file over the 2 GiB bound: each is answered at once with 0x10008 and no
// signature or hash, and the session serves on (the file is signed and hashed once it is a file).
TEST(Pkcs11ComponentFiles, EveryFileExportRefusesWhatIsNoRegularFileOrTooLongAtOnce) {
    if (!componentBuilt("VESKPkcs11ATL.dll"))
        GTEST_SKIP() << "the PKCS11 component library is not built in components/";
    SoftwareToken token("ec");
    if (!token.skipReason().empty()) GTEST_SKIP() << token.skipReason();
    ASSERT_TRUE(token.made()) << token.output();
    TempFolder files;
    const std::string fifo = files / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(makeSparseFile(files / "huge", (uint64_t{2} << 30) + 1));
    writeText(files / "content", "signed from a file\n");

    StagedAgent agent(componentAgent(token));
    ASSERT_TRUE(agent.start()) << agent.output();
    const int session = agent.openSession("PKCS11");
    ASSERT_GT(session, 0) << agent.logText();
    ASSERT_EQ(agent.exec(session, "Login", {kPin, ""}), "||0||0||");
    ASSERT_EQ(agent.exec(session, "SelectCert", {"0"}), "||0||0||");

    const struct {
        const char* method;
        std::vector<std::string> rest;  // the parameters after the path
        const char* result;             // the text export that would hold the result
    } exports[] = {
        {"SignPKCS7ByFile", {}, "GetPKCS7Data"},
        {"SignPKCS7ByBigFile", {}, "GetPKCS7Data"},
        {"SignPKCS1ByFile", {}, "GetPKCS1Data"},
        {"HashFile", {"2"}, "GetHashedData"},
    };
    // What is no regular file the agent refuses before the component is called (-1, -1), and
    // the component's own error stays as it was; a regular file too long, the component (0x10008).
    const struct {
        const char* what;
        std::string path;
        bool byAgent;
    } files_[] = {
        {"a device without end", "/dev/zero", true},
        {"a FIFO without a writer", fifo, true},
        {"a folder", files.path(), true},
        {"a sparse file over 2 GiB", files / "huge", false},
    };
    for (const auto& call : exports) {
        for (const auto& file : files_) {
            std::vector<std::string> params = {file.path};
            params.insert(params.end(), call.rest.begin(), call.rest.end());
            const auto start = std::chrono::steady_clock::now();
            const std::string answer = agent.exec(session, call.method, params);
            const auto took = std::chrono::steady_clock::now() - start;
            if (file.byAgent) {
                EXPECT_EQ(answer, "||-1||-1||") << call.method << ", " << file.what;
                EXPECT_LT(took, std::chrono::seconds(5)) << call.method << ", " << file.what;
                continue;
            }
            EXPECT_EQ(answer, "||0||65544||") << call.method << ", " << file.what;  // 0x10008
            EXPECT_LT(took, std::chrono::seconds(5)) << call.method << ", " << file.what;
            EXPECT_EQ(agent.exec(session, "GetErrorCode"), "||0||65544||") << call.method << ", " << file.what;
            EXPECT_NE(agent.exec(session, "GetErrorMsg").find(file.path), std::string::npos) << call.method;
            EXPECT_EQ(agent.exec(session, call.result), "||0||||") << call.method << ", " << file.what;
        }
        // The same export over a regular file works on.
        std::vector<std::string> params = {files / "content"};
        params.insert(params.end(), call.rest.begin(), call.rest.end());
        EXPECT_EQ(agent.exec(session, call.method, params), "||0||0||") << call.method << ": "
                                                                          << agent.exec(session, "GetErrorMsg");
        EXPECT_NE(agent.exec(session, call.result), "||0||||") << call.method;
    }
    // The hash over the regular file is the file's.
    unsigned char sha256[32];
    const std::string content = "signed from a file\n";
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), sha256, nullptr, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(agent.exec(session, "GetHashedData"), "||0||" + base64Encode(std::vector<uint8_t>(sha256, sha256 + 32)) + "||");
    EXPECT_NE(agent.get({{"InitDLL", "PKCS11"}}).find("||0||"), std::string::npos) << "the agent serves on";
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

// A GET of /VESK with the Origin header of a page.
std::string sendFrom(const StagedAgent& agent, const std::string& origin, const httplib::Params& params) {
    auto client = agent.client();
    const auto res = client->Get("/VESK", params, httplib::Headers{{"Origin", origin}});
    return res ? res->body : "(no answer: " + httplib::to_string(res.error()) + ")";
}

// What a page can reach of another session's use of the token: a session of another origin, and
// a second session of the same origin (another tab), each with its own copy of the component.
// Neither sees the bank's choice or signature, signs without a log-in of its own or logs the bank
// out; wrong PINs make every session wait, whichever session or origin they come from.
TEST(Pkcs11SessionsOverHttps, EverySessionHasItsOwnLogInSelectionAndResults) {
    if (!componentBuilt("VESKPkcs11ATL.dll"))
        GTEST_SKIP() << "the PKCS11 component library is not built in components/";
    SoftwareToken token("rsa");
    if (!token.skipReason().empty()) GTEST_SKIP() << token.skipReason();
    ASSERT_TRUE(token.made()) << token.output();
    StagedAgent agent(componentAgent(token));
    ASSERT_TRUE(agent.start()) << agent.output();

    const std::string bank = "https://bank.example";
    const auto open = [&](const std::string& origin) { return tokenOf(sendFrom(agent, origin, {{"InitDLL", "PKCS11"}})); };
    const auto exec = [&](const std::string& origin, int session, const std::string& method,
                          const std::vector<std::string>& params = {}) {
        return sendFrom(agent, origin, execParams(session, method, params));
    };
    const int bankSession = open(bank);
    ASSERT_GT(bankSession, 0) << agent.logText();
    ASSERT_EQ(exec(bank, bankSession, "Login", {kPin, ""}), "||0||0||");
    ASSERT_EQ(exec(bank, bankSession, "SelectCert", {"0"}), "||0||0||");
    ASSERT_EQ(exec(bank, bankSession, "SignPKCS7", {"Transfer 250000 to 012-345678"}), "||0||0||");
    TempFolder scratch;
    std::string content, output;
    ASSERT_TRUE(opensslVerifies(scratch.path(), valueOf(exec(bank, bankSession, "GetPKCS7Data")).value_or(""), token.ca(),
                                content, output))
        << output;

    const std::string kNotLoggedIn = "||0||257||";  // CKR_USER_NOT_LOGGED_IN
    const std::string kWrongPin = "||0||160||";     // CKR_PIN_INCORRECT
    const struct {
        const char* what;
        std::string origin;
    } others[] = {{"another origin", "https://evil.example"}, {"another session of the bank's origin", bank}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.what);
        const int session = open(other.origin);
        ASSERT_GT(session, 0) << agent.logText();
        EXPECT_EQ(exec(other.origin, session, "GetPKCS7Data"), "||0||||");
        EXPECT_EQ(exec(other.origin, session, "GetSelectedCertSubject"), "||0||||");
        EXPECT_EQ(exec(other.origin, session, "SelectCert", {"0"}), kNotLoggedIn);
        EXPECT_EQ(exec(other.origin, session, "SignPKCS7", {"mine"}), kNotLoggedIn);
        EXPECT_EQ(exec(other.origin, session, "SignPKCS1", {"mine"}), kNotLoggedIn);
        EXPECT_EQ(exec(other.origin, session, "GetPKCS7Data"), "||0||||");
        EXPECT_EQ(exec(other.origin, session, "Logout"), "||0||0||");
        // Still logged in: the bank signs again.
        EXPECT_EQ(exec(bank, bankSession, "SignPKCS7", {std::string("after ") + other.what}), "||0||0||")
            << exec(bank, bankSession, "GetErrorMsg");
        EXPECT_TRUE(opensslVerifies(scratch.path(), valueOf(exec(bank, bankSession, "GetPKCS7Data")).value_or(""),
                                    token.ca(), content, output))
            << output;
        EXPECT_EQ(content, std::string("after ") + other.what);
    }

    // A second tab logs in of its own; the bank's log-out leaves it signing.
    const int tab = open(bank);
    ASSERT_EQ(exec(bank, tab, "Login", {kPin, ""}), "||0||0||");
    ASSERT_EQ(exec(bank, tab, "SelectCert", {"0"}), "||0||0||");
    EXPECT_EQ(exec(bank, bankSession, "Logout"), "||0||0||");
    EXPECT_EQ(exec(bank, bankSession, "SignPKCS7", {"after log-out"}), kNotLoggedIn);
    ASSERT_EQ(exec(bank, tab, "SignPKCS7", {"the tab's"}), "||0||0||") << exec(bank, tab, "GetErrorMsg");
    EXPECT_TRUE(opensslVerifies(scratch.path(), valueOf(exec(bank, tab, "GetPKCS7Data")).value_or(""), token.ca(),
                                content, output))
        << output;
    EXPECT_EQ(content, "the tab's");

    // Guessing: three wrong PINs from a page, then every session waits, the right PIN included;
    // the tab's log-in goes on.
    const std::string evil = "https://evil.example";
    const int guesser = open(evil);
    for (const char* pin : {"000000", "111111", "222222"}) EXPECT_EQ(exec(evil, guesser, "Login", {pin, ""}), kWrongPin);
    const std::string kWait = "||0||" + std::to_string(0x10018) + "||";
    EXPECT_EQ(exec(evil, guesser, "Login", {"333333", ""}), kWait);
    EXPECT_EQ(exec(evil, open(evil), "Login", {kPin, ""}), kWait) << "a new session starts no new count";
    EXPECT_EQ(exec(bank, bankSession, "Login", {kPin, ""}), kWait);
    EXPECT_NE(exec(bank, bankSession, "GetErrorMsg").find("too many wrong PINs"), std::string::npos);
    EXPECT_EQ(exec(bank, tab, "SignPKCS7", {"still"}), "||0||0||");

    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

TEST(ComponentStaging, TestDoublesFillInOnlyTheKindsWithoutARealLibrary) {
    if (!componentBuilt("VESKPkcs11ATL.dll"))
        GTEST_SKIP() << "the PKCS11 component library is not built in components/";
    AgentOptions options;
    options.stageOptions = {"--components", "--fixtures"};
    StagedAgent agent(options);
    ASSERT_TRUE(agent.start()) << agent.output();
    // The test double answers a text export with its own call; the real component never does.
    const int pkcs11 = agent.openSession("PKCS11");
    ASSERT_GT(pkcs11, 0) << agent.logText();
    EXPECT_NE(agent.exec(pkcs11, "GetSelectedCertB64"), "||0||GetSelectedCertB64()||");
    const int card = agent.openSession("CARD");
    ASSERT_GT(card, 0) << agent.logText();
    EXPECT_EQ(agent.exec(card, "GetErrorMsg"), "||0||GetErrorMsg()||");
}

}  // namespace
}  // namespace lumivane::test
