#include "tpm/tpm_module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/install_config.h"
#include "common/text.h"
#include "support/agent_process.h"
#include "support/commands.h"
#include "tpm/device_identity.h"
#include "tpm/key_formats.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

using tpmtest::signatureVerifies;

ComponentCommand command(std::u16string_view method, std::u16string_view param1 = u"") {
    return test::componentCommand(std::u16string(method), {std::u16string(param1)});
}

class TpmTable : public ::testing::Test {
protected:
    // What the table answers, or "(none)" for a name it does not have.
    std::string run(std::u16string_view method, std::u16string_view param1 = u"") {
        const auto answer = executeTpmMethod(module, command(method, param1));
        if (!answer) return "(none)";
        // Every TPM answer carries the code 0 and so counts as a use of the module.
        EXPECT_TRUE(answer->refreshLastUse) << answer->text;
        return answer->text;
    }
    static std::string textOf(const std::string& answer) {
        EXPECT_EQ(answer.rfind("||0||", 0), 0u) << answer;
        return answer.substr(5, answer.size() - 7);
    }

    test::TempFolder folder;
    TpmModule module{DeviceKeyStoreOptions{folder / "keys", false}};
};

TEST_F(TpmTable, AnswersFailuresAsValuesWithCodeZero) {
    const struct {
        std::u16string_view method;
        std::u16string_view param;
        const char* answer;
    } cases[] = {
        {u"getPubKey", u"", "||0||||"},
        {u"getSignature", u"", "||0||||"},
        {u"sign", u"data", "||0||2005||"},
        {u"genECCKey", u"device", "||0||2004||"},
        {u"setProvider", u"", "||0||1001||"},
        {u"setProvider", u" 0x", "||0||1001||"},
        {u"setProvider", u"2", "||0||1002||"},
        {u"setProvider", u"+1", "||0||0||"},
        {u"selectSigner", u"nobody", "||0||2005||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf16ToUtf8(c.method) + " " + utf16ToUtf8(c.param));
        EXPECT_EQ(run(c.method, c.param), c.answer);
    }
}

TEST_F(TpmTable, KnowsOnlyItsOwnNames) {
    for (const std::u16string_view name : {u"GetErrorCode", u"getErrorCode", u"GetErrorMsg", u"getErrorMsg",
                                           u"GetDllVersion", u"GetDLLVersion", u"SetProvider", u"signature", u""}) {
        SCOPED_TRACE(utf16ToUtf8(name));
        EXPECT_EQ(run(name), "(none)");
    }
}

TEST_F(TpmTable, CarriesAPageThroughKeyAndSignature) {
    EXPECT_EQ(run(u"setProvider", u"1"), "||0||0||");
    EXPECT_EQ(run(u"genECCKey", u"裝置"), "||0||0||");
    const std::string publicKey = textOf(run(u"getPubKey"));
    EXPECT_EQ(publicKey.size(), 124u);  // Base64 of 91 bytes
    EXPECT_EQ(run(u"selectSigner", u"裝置"), "||0||0||");
    EXPECT_EQ(run(u"sign", u"簽章 data"), "||0||0||");
    const std::string signature = textOf(run(u"getSignature"));
    EXPECT_TRUE(signatureVerifies(publicKey, "簽章 data", signature));
    // The key was stored under the UTF-8 bytes of its name.
    EXPECT_TRUE(std::filesystem::exists(folder / "keys/sw-E8A39DE7BDAE.key"));
}

TEST_F(TpmTable, IdentityMethodsAnswerTexts) {
    EXPECT_EQ(run(u"getMacAddress"), "||0||" + readMacAddress() + "||");
    EXPECT_EQ(run(u"getDeviceID"), "||0||" + readMachineUuid() + "||");
    EXPECT_EQ(run(u"getDeviceType"), "||0||" + readChassisType() + "||");
}

TEST(TpmModuleKind, TakesItsKeyFolderAndSwitchFromTheInstallation) {
    test::TempFolder folder;
    InstallConfig install;
    install.keyFolder = folder / "machine-keys";
    install.platformKeyProvider = false;
    ModuleEnvironment env{&install, nullptr};
    const SessionOwner owner("https://bank.example");
    auto module = tpmModuleKind().create(env, owner);
    auto& tpm = static_cast<TpmModule&>(*module);
    EXPECT_EQ(tpm.keyStore.openProvider(kPlatformProviderChoice), keyResult::platformProviderDisabled);
    ASSERT_EQ(tpm.keyStore.openProvider(kSoftwareProviderChoice), keyResult::done);
    ASSERT_EQ(tpm.keyStore.createKey("k"), keyResult::done);
    // The key is the session owner's: filed under the owner and the name, not under the name alone.
    EXPECT_TRUE(std::filesystem::exists(folder / ("machine-keys/" + keyFileName("sw-", owner.identity(), "k"))));
    EXPECT_FALSE(std::filesystem::exists(folder / "machine-keys/sw-6B.key"));
}

}  // namespace
}  // namespace lumivane
