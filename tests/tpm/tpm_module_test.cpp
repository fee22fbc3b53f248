/*
 * Drives the TPM module the way a page does, by method name and UTF-16 parameter through the table
 * `tpmMethods()`, and compares the whole answer text. An answer has the form `||0||text||`; the
 * key methods put their own result code into the text, while the getters leave it empty on
 * failure. The module keeps the provider, key and signer between calls, so the order of calls
 * within a test matters. The identity tests give the module a made-up sysfs tree, and the last
 * test builds it from an installation's settings.
 */
#include "tpm/tpm_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/install_config.h"
#include "common/text.h"
#include "support/agent_process.h"
#include "support/commands.h"
#include "support/method_runner.h"
#include "tpm/device_identity.h"
#include "tpm/key_formats.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

using tpmtest::signatureVerifies;

ComponentCommand command(std::u16string_view method, std::u16string_view param1 = u"") {
    return test::componentCommand(std::u16string(method), {std::u16string(param1)});
}

// Each test gets a new module and key folder, but the calls inside one test share them. No owner
// is given, so key files are named after the key name alone. `folder` must stay declared before
// `module`, whose initializer uses it.
class TpmTable : public ::testing::Test {
protected:
    // What the table answers, or "(none)" for a name it does not have.
    std::string run(std::u16string_view method, std::u16string_view param1 = u"") {
        const auto answer = runner(tpmMethods(), module, command(method, param1));
        if (!answer) return "(none)";
        // Every TPM answer carries the code 0 and so counts as a use of the module.
        EXPECT_TRUE(answer->refreshLastUse) << answer->text;
        return answer->text;
    }
    // Cuts the text out of `||0||text||`: 5 characters in front and 2 behind, 7 in all. `||0||0||`
    // has 8 characters and gives "0"; `||0||||` has 7 and gives an empty text.
    static std::string textOf(const std::string& answer) {
        EXPECT_EQ(answer.rfind("||0||", 0), 0u) << answer;
        return answer.substr(5, answer.size() - 7);
    }

    test::TempFolder folder;
    TpmModule module{DeviceKeyStoreOptions{folder / "keys", false}};
    test::MethodRunner runner;
};

TEST_F(TpmTable, AnswersFailuresAsValuesWithCodeZero) {
    // The rows run in this order on one module. Up to `+1` no provider is open, so signing and key
    // making fail for that reason. Text that is not a number gives 1001 and the refused number 2
    // gives 1002, while `+1` is read as 1 and opens a provider. The last row thus fails because
    // the key does not exist, not for want of a provider.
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

// Names match exactly, including case: `SetProvider` is not `setProvider`. An empty name must find
// nothing either.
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
    // 91 bytes make 31 groups of three, the last one padded, and 31 times 4 characters is 124.
    EXPECT_EQ(publicKey.size(), 124u);  // Base64 of 91 bytes
    EXPECT_EQ(run(u"selectSigner", u"裝置"), "||0||0||");
    EXPECT_EQ(run(u"sign", u"簽章 data"), "||0||0||");
    const std::string signature = textOf(run(u"getSignature"));
    // The page passes UTF-16, but the signature is checked over the UTF-8 bytes of the text. A
    // verifier outside the agent has to encode the text the same way.
    EXPECT_TRUE(signatureVerifies(publicKey, "簽章 data", signature));
    // The key was stored under the UTF-8 bytes of its name.
    EXPECT_TRUE(std::filesystem::exists(folder / "keys/sw-E8A39DE7BDAE.key"));
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the module reads it.
    std::ofstream(path) << content;
}

// A small sysfs tree: the DMI files (a null text leaves the file out, a text beginning "dir:" makes
// a folder in its place, which no read gets through) and one network interface.
struct FakeSysfs {
    const char* uuid;
    const char* chassis;
    const char* interfaceType;
    const char* address;

    void writeTo(const std::filesystem::path& sys) const {
        const auto place = [&](const std::filesystem::path& path, const char* content) {
            // Must come before the string_view below, which may not be built from a null pointer.
            if (!content) return;
            if (std::string_view(content).starts_with("dir:")) std::filesystem::create_directories(path);
            else writeFile(path, content);
        };
        place(sys / "class/dmi/id/product_uuid", uuid);
        place(sys / "class/dmi/id/chassis_type", chassis);
        // Without a type the tree has no network folder at all, and `address` is ignored.
        if (!interfaceType) return;
        writeFile(sys / "class/net/eth0/ifindex", "2\n");
        place(sys / "class/net/eth0/type", interfaceType);
        place(sys / "class/net/eth0/address", address);
    }
};

// The identity rows read the module's sysfs root; failures are empty texts with the code 0.
TEST(TpmIdentity, AnswersWhatTheSysfsTreeHolds) {
    // The identifier and chassis type keep the newline of their file, and the MAC address comes
    // out in lower case. Braces stay in the identifier but are removed from the chassis type. An
    // empty chassis file answers 1, whereas a missing or unreadable one answers nothing. Bytes
    // that are not UTF-8, an address of zeros and an address with non-hexadecimal digits give
    // empty texts. In the loopback row the address is well formed, so the interface type alone
    // rules it out.
    const struct {
        const char* what;
        FakeSysfs sysfs;
        const char* deviceId;
        const char* deviceType;
        const char* macAddress;
    } cases[] = {
        {"present", {"4c4c4544-0042\n", "10\n", "1\n", "02:FC:00:0a:00:01\n"},
         "||0||4c4c4544-0042\n||", "||0||10\n||", "||0||02:fc:00:0a:00:01\n||"},
        {"absent", {nullptr, nullptr, nullptr, nullptr}, "||0||||", "||0||||", "||0||||"},
        {"unreadable", {"dir:", "dir:", "1\n", "dir:"}, "||0||||", "||0||||", "||0||||"},
        {"braces and an empty chassis file", {"{4c4c}\n", "", "1\n", "00:00:00:00:00:00\n"},
         "||0||{4c4c}\n||", "||0||1||", "||0||||"},
        {"garbage", {"\xff\xfe\n", "{3}\n", "1\n", "zz:00:11:22:33:44\n"}, "||0||||", "||0||3\n||", "||0||||"},
        {"loopback only", {"u\n", "9\n", "772\n", "02:00:00:00:00:01\n"}, "||0||u\n||", "||0||9\n||", "||0||||"},
    };
    for (const auto& c : cases) {
        test::TempFolder root;
        c.sysfs.writeTo(root.path());
        // The tree is complete before the module exists, so the result does not depend on when the
        // module reads it. The empty second argument gives no owner, which these methods do not
        // need.
        TpmModule module{DeviceKeyStoreOptions{root / "keys", false}, {}, root.path()};
        test::MethodRunner runner;
        const auto answer = [&](std::u16string_view method) {
            const auto found = runner(tpmMethods(), module, command(method));
            return found ? found->text : "(none)";
        };
        EXPECT_EQ(answer(u"getDeviceID"), c.deviceId) << c.what;
        EXPECT_EQ(answer(u"getDeviceType"), c.deviceType) << c.what;
        EXPECT_EQ(answer(u"getMacAddress"), c.macAddress) << c.what;
    }
}

TEST(TpmModuleKind, TakesItsKeyFolderAndSwitchFromTheInstallation) {
    test::TempFolder folder;
    InstallConfig install;
    install.keyFolder = folder / "machine-keys";
    install.platformKeyProvider = false;
    ModuleEnvironment env{&install, nullptr};
    const SessionOwner owner("https://bank.example");
    auto module = tpmModuleKind().create(env, owner);
    // The factory returns the general module type; the cast is needed to reach `keyStore` and
    // valid because this kind creates a TpmModule.
    auto& tpm = static_cast<TpmModule&>(*module);
    // The switch from the installation is off, so the platform choice is refused with a code of
    // its own, different from the one for a provider that fails to open. The store remains usable:
    // the software provider opens next.
    EXPECT_EQ(tpm.keyStore.openProvider(kPlatformProviderChoice), keyResult::platformProviderDisabled);
    ASSERT_EQ(tpm.keyStore.openProvider(kSoftwareProviderChoice), keyResult::done);
    ASSERT_EQ(tpm.keyStore.createKey("k"), keyResult::done);
    // The key is the session owner's: filed under the owner and the name, not under the name alone.
    EXPECT_TRUE(std::filesystem::exists(folder / ("machine-keys/" + keyFileName("sw-", owner.identity(), "k"))));
    // 6B is the hexadecimal form of "k", the file name the key would get without an owner.
    EXPECT_FALSE(std::filesystem::exists(folder / "machine-keys/sw-6B.key"));
}

}  // namespace
}  // namespace lumivane
