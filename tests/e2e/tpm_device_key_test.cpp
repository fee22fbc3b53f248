// A web page's use of device keys over the real HTTPS service: make a key, choose it, sign, and
// check the signature with OpenSSL's own verifier against the public key the page was given.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/profile.h"
#include "support/agent_process.h"
#include "tpm/device_identity.h"
#include "tpm/software_tpm.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

using lumivane::tpmtest::signatureVerifies;
using test::StagedAgent;

struct Answer {
    std::string code;
    std::string text;
};

// "||code||text||" split into its two fields (the text may hold anything but the final "||").
Answer split(const std::string& answer) {
    if (answer.size() < 6 || answer.rfind("||", 0) != 0 || answer.substr(answer.size() - 2) != "||")
        return {"?", answer};
    const auto middle = answer.find("||", 2);
    return {answer.substr(2, middle - 2), answer.substr(middle + 2, answer.size() - middle - 4)};
}

// The text of an answer whose code must be 0.
std::string textOf(const std::string& answer) {
    const Answer a = split(answer);
    EXPECT_EQ(a.code, "0") << answer;
    return a.text;
}

// Everything the page does to get a signature over `data` with the key `name`, in a fresh
// session; returns the public key and checks the signature.
std::string signInNewSession(const StagedAgent& agent, const std::string& provider, const std::string& name,
                             const std::string& data) {
    const int token = agent.openSession("TPM");
    EXPECT_GT(token, 0);
    EXPECT_EQ(agent.exec(token, "setProvider", {provider}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "selectSigner", {name}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "sign", {data}), "||0||0||");
    const std::string publicKey = textOf(agent.exec(token, "getPubKey"));
    const std::string signature = textOf(agent.exec(token, "getSignature"));
    EXPECT_TRUE(signatureVerifies(publicKey, data, signature)) << publicKey << " " << signature;
    return publicKey;
}

TEST(TpmPageFlow, SignsWithAPersistedKeyAcrossSessionsAndRestarts) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    EXPECT_EQ(agent.exec(token, "setProvider", {"1"}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "genECCKey", {"device"}), "||0||0||");
    const std::string publicKey = textOf(agent.exec(token, "getPubKey"));
    EXPECT_EQ(agent.exec(token, "selectSigner", {"device"}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "sign", {"challenge 42"}), "||0||0||");
    const std::string signature = textOf(agent.exec(token, "getSignature"));
    EXPECT_TRUE(signatureVerifies(publicKey, "challenge 42", signature));
    // Both texts can be read again.
    EXPECT_EQ(textOf(agent.exec(token, "getSignature")), signature);
    EXPECT_EQ(textOf(agent.exec(token, "getPubKey")), publicKey);

    // A second session of the same agent, then a restarted agent, find the same key.
    EXPECT_EQ(signInNewSession(agent, "1", "device", "second session"), publicKey);
    ASSERT_EQ(agent.stop(), 0);
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_EQ(signInNewSession(agent, "1", "device", "after restart"), publicKey);

    // genECCKey again replaces the key.
    const int again = agent.openSession("TPM");
    EXPECT_EQ(agent.exec(again, "setProvider", {"1"}), "||0||0||");
    EXPECT_EQ(agent.exec(again, "genECCKey", {"device"}), "||0||0||");
    const std::string replaced = textOf(agent.exec(again, "getPubKey"));
    EXPECT_NE(replaced, publicKey);
    EXPECT_EQ(signInNewSession(agent, "1", "device", "replaced"), replaced);
}

TEST(TpmPageFlow, AnswersEveryFailureAsAValueWithCodeZero) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    const struct {
        const char* method;
        std::vector<std::string> params;
        const char* answer;
    } steps[] = {
        {"getPubKey", {}, "||0||||"},
        {"genECCKey", {"device"}, "||0||2004||"},   // no provider yet
        {"selectSigner", {"device"}, "||0||2005||"},
        {"setProvider", {"0"}, "||0||1001||"},      // the TPM is not enabled in install.ini
        {"setProvider", {""}, "||0||1001||"},       // empty reads as 0
        {"setProvider", {"2"}, "||0||1002||"},
        {"setProvider", {"1"}, "||0||0||"},
        {"sign", {"data"}, "||0||2005||"},          // no signer chosen
        {"getSignature", {}, "||0||||"},
        {"selectSigner", {"nobody"}, "||0||2005||"},
        {"sign", {"data"}, "||0||2005||"},
        {"GetErrorCode", {}, "||-1||無效的 Function 名稱||"},
        {"GetDllVersion", {}, "||-1||無效的 Function 名稱||"},
        {"setprovider", {"1"}, "||-1||無效的 Function 名稱||"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.method);
        EXPECT_EQ(agent.exec(token, step.method, step.params), step.answer);
    }
}

TEST(TpmPageFlow, SignsEmptyDataAndStopsAtAnEmbeddedNul) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    EXPECT_EQ(agent.exec(token, "setProvider", {"1"}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "genECCKey", {"device"}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "selectSigner", {"device"}), "||0||0||");
    const std::string publicKey = textOf(agent.exec(token, "getPubKey"));

    EXPECT_EQ(agent.exec(token, "sign", {""}), "||0||0||");
    EXPECT_TRUE(signatureVerifies(publicKey, "", textOf(agent.exec(token, "getSignature"))));

    const std::string withNul("abc\0def", 7);
    EXPECT_EQ(agent.exec(token, "sign", {withNul}), "||0||0||");
    const std::string signature = textOf(agent.exec(token, "getSignature"));
    EXPECT_TRUE(signatureVerifies(publicKey, "abc", signature));
    EXPECT_FALSE(signatureVerifies(publicKey, withNul, signature));
}

TEST(TpmPageFlow, KeyNamesNeverReachOutsideTheKeyFolder) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const std::string names[] = {"../../escape", "a/b", "..", "/tmp/x", std::string(5000, 'n'), "裝置金鑰"};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 16));
        const int token = agent.openSession("TPM");
        EXPECT_EQ(agent.exec(token, "setProvider", {"1"}), "||0||0||");
        EXPECT_EQ(agent.exec(token, "genECCKey", {name}), "||0||0||");
        const std::string made = textOf(agent.exec(token, "getPubKey"));
        EXPECT_EQ(signInNewSession(agent, "1", name, "named"), made);
    }
    // The key folder holds one file per name, each named by the encoding alone.
    const std::filesystem::path keys = std::filesystem::path(agent.folder()) / "keys";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(keys)) {
        ++files;
        const std::string file = entry.path().filename().string();
        EXPECT_EQ(file.rfind("sw-", 0), 0u) << file;
        EXPECT_EQ(file.find_first_not_of("0123456789ABCDEFabcdefhsw-.key"), std::string::npos) << file;
    }
    EXPECT_EQ(files, std::size(names));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(agent.folder()) / "escape"));
}

TEST(TpmPageFlow, ReadsTheDeviceIdentity) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    // The agent runs on this machine: it must report what this machine's sysfs says.
    EXPECT_EQ(agent.exec(token, "getMacAddress"), "||0||" + readMacAddress() + "||");
    EXPECT_EQ(agent.exec(token, "getDeviceID"), "||0||" + readMachineUuid() + "||");
    EXPECT_EQ(agent.exec(token, "getDeviceType"), "||0||" + readChassisType() + "||");
}

TEST(TpmPageFlow, UsesTheTpmWhenTheInstallationEnablesIt) {
    const std::string reason = lumivane::tpmtest::SoftwareTpm::skipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    test::TempFolder state;
    lumivane::tpmtest::SoftwareTpm tpm(state.path());
    ASSERT_TRUE(tpm.start()) << "swtpm did not start";

    test::AgentOptions options;
    options.environment["TPM2OPENSSL_TCTI"] = tpm.tcti();
    StagedAgent agent(options);
    ASSERT_TRUE(writeProfileString(agent.folder() + "/install.ini", "Install", "platformKeyProvider", "1"));
    ASSERT_TRUE(agent.start()) << agent.output();

    const int token = agent.openSession("TPM");
    EXPECT_EQ(agent.exec(token, "setProvider", {"0"}), "||0||0||");
    EXPECT_EQ(agent.exec(token, "genECCKey", {"device"}), "||0||0||");
    const std::string publicKey = textOf(agent.exec(token, "getPubKey"));
    EXPECT_EQ(signInNewSession(agent, "0", "device", "from the tpm"), publicKey);
    // The software provider does not see the TPM's key.
    const int other = agent.openSession("TPM");
    EXPECT_EQ(agent.exec(other, "setProvider", {"1"}), "||0||0||");
    EXPECT_EQ(agent.exec(other, "selectSigner", {"device"}), "||0||2005||");
}

}  // namespace
}  // namespace lumivane
