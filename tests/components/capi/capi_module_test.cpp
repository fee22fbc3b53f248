// The CAPI module against an in-process fake library: the loaded flag as the only gate, the
// composite SignPKCS7ByBigFile, the whole digits array of SelectSignerExOrder, and the
// server-authentication report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "components/capi/capi_module.h"
#include "components/fake_library.h"
#include "support/commands.h"
#include "support/method_runner.h"

namespace lumivane {
namespace {

using test::FakeLibrary;

std::vector<std::string> calls;
std::u16string hashText;

std::string narrow(const char16_t* text) { return utf16ToUtf8(text ? text : u""); }

const char16_t* hashFile(const char16_t* path, int32_t algorithm) {
    calls.push_back("HashFile(" + narrow(path) + ", " + std::to_string(algorithm) + ")");
    return hashText.c_str();
}
const char16_t* signPkcs7Hashed(const char16_t* hashed, int32_t flags) {
    calls.push_back("SignPkcs7Hashed(" + narrow(hashed) + ", " + std::to_string(flags) + ")");
    return u"signed";
}
int32_t selectSignerExOrder(int32_t* digits) {
    std::string all;
    for (int i = 0; i < 4; ++i) all += std::to_string(digits[i]);
    calls.push_back("SelectSignerExOrder(" + all + ")");
    return 77;
}
int32_t setErrorCode(int32_t code) {
    calls.push_back("SetErrorCode(" + std::to_string(code) + ")");
    return 0;
}
int32_t setCapiErrorCode(int32_t code) {
    calls.push_back("SetCapiErrorCode(" + std::to_string(code) + ")");
    return 0;
}
int32_t anyNumber() {
    calls.push_back("number");
    return 5;
}
const char16_t* anyText() {
    calls.push_back("text");
    return u"text";
}

class CapiModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        fake.exportAs("HashFile", hashFile);
        fake.exportAs("SignPkcs7Hashed", signPkcs7Hashed);
        fake.exportAs("SelectSignerExOrder", selectSignerExOrder);
        fake.exportAs("SetErrorCode", setErrorCode);
        fake.exportAs("SetCapiErrorCode", setCapiErrorCode);
        fake.exportAs("SetDefaultPfxFileName", anyNumber);
        fake.exportAs("GetCertSubject", anyText);
    }
    void load() {
        std::string error;
        ASSERT_EQ(capiModuleKind().load(module, "/opt/agent", "VESKCapiATL.dll", nullptr, error), 1);
        EXPECT_EQ(fake.opened, std::vector<std::string>{"/opt/agent/VESKCapiATL.dll"});
    }
    std::string run(std::u16string method, std::vector<std::u16string> params = {}) {
        const auto answer = runner(capiMethods(), module, test::componentCommand(std::move(method), std::move(params)));
        return answer ? answer->text : "(unknown)";
    }
    FakeLibrary fake;
    CapiModule module{FakeLibrary::loader()};
    test::MethodRunner runner;
};

// Only a loaded flag of exactly 1 reaches the component, even with the library in memory.
TEST_F(CapiModuleTest, ModuleThatIsNotLoadedCallsNothing) {
    load();
    for (int32_t flag : {0, 2}) {
        module.loaded = flag;
        EXPECT_EQ(run(u"SetDefaultPfxFileName", {u"a.pfx"}), "||-1||-1||");
        EXPECT_EQ(run(u"GetCertSubject"), "||-1||||");
        EXPECT_EQ(run(u"SignPKCS7ByBigFile", {u"/f", u"1", u"2"}), "||-1||||");
        EXPECT_EQ(run(u"SelectSignerExOrder", {u"12"}), "||-1||-1||");
        EXPECT_EQ(run(u"CAPI_CreatePKCS10", {u"CN=a"}), "||-1||||");
        capiModuleKind().reportServerAuth(module, ServerAuthReport::verifyServerResponse, 0);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(fake.lookups.empty());
}

TEST_F(CapiModuleTest, LoadedFlagWithoutLibraryAnswersFallbacksWithCodeZero) {
    module.loaded = 1;
    EXPECT_EQ(run(u"SetDefaultPfxFileName", {u"a.pfx"}), "||0||-1||");
    EXPECT_EQ(run(u"GetCertSubject"), "||0||||");
    EXPECT_EQ(run(u"SelectSignerExOrder", {u""}), "||0||-1||");
    EXPECT_EQ(run(u"GetErrorCode"), "||0||-1||");
    EXPECT_EQ(run(u"getErrorMsg"), "||0||||");
}

// Code 0 counts as a use of the module even when the component's value reports a failure;
// code -1 does not.
TEST_F(CapiModuleTest, OnlyCodeZeroRefreshesTheLastUse) {
    const auto refreshes = [&](const char16_t* method) {
        return runner(capiMethods(), module, test::componentCommand(method, {u"3142"}))->refreshLastUse;
    };
    EXPECT_FALSE(refreshes(u"GetCertKeyUsage"));
    EXPECT_FALSE(refreshes(u"GetCertSubject"));
    load();
    EXPECT_TRUE(refreshes(u"GetCertKeyUsage")) << "missing export, value -1, code 0";
    EXPECT_TRUE(refreshes(u"GetCertSubject"));
    EXPECT_TRUE(refreshes(u"SelectSignerExOrder"));
}

// The error and DLL-version names are the table's own rows; the methods that every kind answers
// alike belong to the session frame.
TEST_F(CapiModuleTest, NamesAreExactAndTheFrameMethodsAreNotInTheTable) {
    load();
    for (const char16_t* name : {u"geterrorcode", u"getCapiErrorCode", u"GetDLLversion", u"GetVersion",
                                 u"GetAgentVersion", u"finalizeAgent", u"GetServerAuth", u""}) {
        EXPECT_EQ(run(name), "(unknown)") << utf16ToUtf8(name);
    }
}

struct BigFileCase {
    std::u16string hash;
    std::string signedText;
};

class SignBigFileTest : public CapiModuleTest, public ::testing::WithParamInterface<BigFileCase> {};

// The hash text is decoded two hexadecimal characters to a byte (a last single one alone) and
// signed in Base64; a hash that is empty or no hexadecimal is still signed, as empty text.
TEST_P(SignBigFileTest, HashesThenSignsTheHashInBase64) {
    load();
    hashText = GetParam().hash;
    EXPECT_EQ(run(u"SignPKCS7ByBigFile", {u"/data/big.bin", u" 2x", u"-3"}), "||0||signed||");
    EXPECT_EQ(calls, (std::vector<std::string>{"HashFile(/data/big.bin, 2)",
                                               "SignPkcs7Hashed(" + GetParam().signedText + ", -3)"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignBigFileTest,
                         ::testing::Values(BigFileCase{u"0a1B", "Chs="}, BigFileCase{u"abc", "qww="},
                                           BigFileCase{u"", ""}, BigFileCase{u"0a1G", ""},
                                           BigFileCase{u"0\u00e9", ""},
                                           BigFileCase{u"00112233445566778899AABBCCDDEEFF", "ABEiM0RVZneImaq7zN3u/w=="}));

TEST_F(CapiModuleTest, SignBigFileWithoutHashFileStillSigns) {
    load();
    fake.exports.erase("HashFile");
    EXPECT_EQ(run(u"SignPKCS7ByBigFile", {u"/f", u"1", u"4"}), "||0||signed||");
    EXPECT_EQ(calls, std::vector<std::string>{"SignPkcs7Hashed(, 4)"});
}

TEST_F(CapiModuleTest, SignerOrderGoesOverAsOneElementPerDigit) {
    load();
    EXPECT_EQ(run(u"SelectSignerExOrder", {u"3142"}), "||0||77||");
    EXPECT_EQ(calls, std::vector<std::string>{"SelectSignerExOrder(3142)"});
    calls.clear();
    for (const char16_t* order : {u"", u"31a2", u"31 2", u"-312", u"\u0663\u0661\u0664\u0662", u"3142x"}) {
        EXPECT_EQ(run(u"SelectSignerExOrder", {order}), "||0||5005||") << utf16ToUtf8(order);
    }
    EXPECT_TRUE(calls.empty());
    fake.exports.erase("SelectSignerExOrder");
    EXPECT_EQ(run(u"SelectSignerExOrder", {u""}), "||0||-1||");
}

TEST_F(CapiModuleTest, ServerAuthOutcomeIsStoredThenTheCapiCodeCleared) {
    load();
    module.loaded = 1;
    capiModuleKind().reportServerAuth(module, ServerAuthReport::verifyServerResponse, 3004);
    capiModuleKind().reportServerAuth(module, ServerAuthReport::checkAuthenResponse, 3003);
    EXPECT_EQ(calls, (std::vector<std::string>{"SetErrorCode(3004)", "SetCapiErrorCode(0)", "SetErrorCode(3003)",
                                               "SetCapiErrorCode(0)"}));
}

}  // namespace
}  // namespace lumivane
