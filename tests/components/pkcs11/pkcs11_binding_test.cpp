// The PKCS11 binding and module through the loader seam: the default PIN's bytes, the fixed
// SymEncrypt text, decorated names, refusals of a misconfigured installation, and which
// server-authentication outcomes the component is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/logger.h"
#include "components/fake_library.h"
#include "components/pkcs11/pkcs11_module.h"
#include "support/card_pkcs11_sessions.h"
#include "support/commands.h"
#include "app/settings.h"
#include "trust/server_auth.h"

namespace lumivane {
namespace {

using test::FakeLibrary;

std::vector<std::string> calls;

// Keeps ASCII and turns any other code unit into '?'. A null pointer gives an empty string, so a
// record does not tell a null argument from an empty one.
std::string narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}
std::string bytes(const char* text) {
    std::string out;
    char pair[3];
    for (; *text; ++text) {
        // Without the cast, a platform with signed char would widen 0x9b to ffffff9b, and the
        // three-byte buffer would keep only "ff".
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*text));
        out += pair;
    }
    return out;
}
// The results 9, 3 and 1 of login2, symEncrypt and login differ, so the number in an answer shows
// which export produced it.
int32_t login2(const char* pin) {
    calls.push_back("Login2 " + bytes(pin));
    return 9;
}
int32_t symEncrypt(const char16_t* data, const char16_t* key, const char16_t* fixed) {
    calls.push_back("SymEncrypt " + narrow(data) + " " + narrow(key) + " " + narrow(fixed));
    return 3;
}
int32_t login(const char16_t* pin, const char16_t* id) {
    calls.push_back("Login " + narrow(pin) + " " + narrow(id));
    return 1;
}
// Kept whole as UTF-16, because narrow() would reduce the Chinese messages to question marks.
std::vector<std::u16string> errorTexts;
int32_t setErrorCode(int32_t code, const char16_t* text) {
    calls.push_back("SetErrorCode " + std::to_string(code));
    errorTexts.emplace_back(text);
    return 0;
}
int32_t logout() {
    calls.push_back("Logout");
    return 0;
}

struct DefaultPinCase {
    std::string hex;
    std::string bytes;  // empty: refused
};

class DefaultPinTest : public ::testing::TestWithParam<DefaultPinCase> {};

TEST_P(DefaultPinTest, SixteenDigitsMakeEightBytes) {
    const auto pin = DefaultPinBytes::decode(GetParam().hex);
    if (GetParam().bytes.empty()) {
        EXPECT_FALSE(pin.has_value());
        return;
    }
    ASSERT_TRUE(pin.has_value());
    // Reads nine bytes by length rather than up to the first zero, so the terminator after the
    // eight PIN bytes is compared as well.
    EXPECT_EQ(std::string(pin->c_str(), 9), GetParam().bytes + std::string(1, '\0'));
}

// Upper and lower case digits give the same bytes, and 0xff must survive as a byte. The refused
// texts are empty, 15 and 17 digits long, or 16 characters with one that is no digit. The leading
// space and minus sign are there because strtol-style parsing would accept them.
INSTANTIATE_TEST_SUITE_P(
    Pins, DefaultPinTest,
    ::testing::Values(DefaultPinCase{"3a5c7e9b1d2f4860", "\x3a\x5c\x7e\x9b\x1d\x2f\x48\x60"},
                      DefaultPinCase{"3A5C7E9B1D2F4860", "\x3a\x5c\x7e\x9b\x1d\x2f\x48\x60"},
                      DefaultPinCase{"ff0102030405067f", "\xff\x01\x02\x03\x04\x05\x06\x7f"},
                      DefaultPinCase{"", ""}, DefaultPinCase{"3a5c7e9b1d2f486", ""},
                      DefaultPinCase{"3a5c7e9b1d2f48600", ""}, DefaultPinCase{"3a5c7e9b1d2f486g", ""},
                      DefaultPinCase{" a5c7e9b1d2f4860", ""}, DefaultPinCase{"-a5c7e9b1d2f4860", ""}));

class Pkcs11ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        errorTexts.clear();
        log.setSink(&sink);
    }
    // Returns the same module so that loading can stand inside the call under test. A failed load
    // is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
    Pkcs11Module& loaded(Pkcs11Module& module) {
        std::string error;
        EXPECT_EQ(loadLibraryModule<Pkcs11Module>(module, "/opt/agent", "VESKPkcs11ATL.dll", nullptr, error), 1);
        return module;
    }
    std::string run(Pkcs11Module& module, const std::u16string& method,
                    std::initializer_list<std::u16string> params = {}) {
        MethodContext context{settings, log, env};
        const auto answer = runMethodRow(pkcs11Methods(), module, test::componentCommand(method, params), context);
        // "none" means that no row answered to the method name, which differs from a row that
        // answered with a failure.
        return answer ? answer->text : "none";
    }
    FakeLibrary fake;
    AppLogger log;
    test::RecordingSink sink;
    CSettingFile settings;
    ModuleEnvironment env{nullptr, &log};
};

TEST_F(Pkcs11ModuleTest, DefaultPinCheckHandsTheConfiguredBytesToLogin2) {
    fake.exportAs("_Login2@4", login2);
    Pkcs11Module module("0011223344556677", u"Sym8Txt#", FakeLibrary::loader());
    // The parameter sent with the method has no effect: no ff bytes show up in the recorded call,
    // only the configured PIN counts.
    EXPECT_EQ(run(loaded(module), u"DefaultPinCheck", {u"ffffffffffffffff"}), "||0||9||");
    // 0x00 ends the narrow text the component reads: it sees what a C string holds.
    EXPECT_EQ(calls, std::vector<std::string>{"Login2 "});

    calls.clear();
    Pkcs11Module other("7a6b5c4d3e2f1a0b", u"Sym8Txt#", FakeLibrary::loader());
    EXPECT_EQ(run(loaded(other), u"DefaultPinCheck"), "||0||9||");
    EXPECT_EQ(calls, std::vector<std::string>{"Login2 7a6b5c4d3e2f1a0b"});
}

TEST_F(Pkcs11ModuleTest, MisconfiguredInstallationIsRefusedWithoutACall) {
    fake.exportAs("Login2", login2);
    fake.exportAs("SymEncrypt", symEncrypt);
    // The PIN has 8 digits instead of 16 and the text 5 characters instead of 8. The library is
    // loaded and both exports exist, so the -1 answers can only come from the configuration
    // checks.
    Pkcs11Module module("3a5c7e9b", u"short", FakeLibrary::loader());
    loaded(module);
    EXPECT_EQ(run(module, u"DefaultPinCheck"), "||-1||-1||");
    EXPECT_EQ(run(module, u"SymEncrypt", {u"a", u"b"}), "||-1||-1||");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sink.contains("ERROR - install.ini: defaultPin is not 16 hexadecimal digits"));
    EXPECT_TRUE(sink.contains("ERROR - install.ini: symCryptText is not eight characters"));
    // The PIN itself is never logged.
    EXPECT_FALSE(sink.contains("3a5c7e9b"));
}

TEST_F(Pkcs11ModuleTest, SymEncryptAddsTheFixedTextAndDecoratesTwelveBytes) {
    fake.exportAs("_SymEncrypt@12", symEncrypt);
    Pkcs11Module module("3a5c7e9b1d2f4860", u"Sym8Txt#", FakeLibrary::loader());
    // The third parameter is dropped: the configured text takes the export's third place. Three
    // arguments of 4 bytes each make the 12 in the decorated name, which is looked up after the
    // plain one.
    EXPECT_EQ(run(loaded(module), u"SymEncrypt", {u"data", u"key", u"third"}), "||0||3||");
    EXPECT_EQ(calls, std::vector<std::string>{"SymEncrypt data key Sym8Txt#"});
    EXPECT_EQ(fake.lookups, (std::vector<std::string>{"SymEncrypt", "_SymEncrypt@12"}));
}

TEST_F(Pkcs11ModuleTest, LoginResolvesOnlyItsOwnDecoratedSize) {
    Pkcs11Module module("3a5c7e9b1d2f4860", u"Sym8Txt#", FakeLibrary::loader());
    loaded(module);
    fake.exportAs("_Login@12", login);
    // Login takes two arguments, 8 bytes, so the @12 export is not found: the row answers code 0
    // with the fallback value -1. The export added afterwards is found by the next call, so a
    // failed lookup must not be remembered.
    EXPECT_EQ(run(module, u"Login", {u"1234"}), "||0||-1||");
    fake.exportAs("_Login@8", login);
    EXPECT_EQ(run(module, u"Login", {u"1234"}), "||0||1||");
    EXPECT_EQ(calls, std::vector<std::string>{"Login 1234 "});
}

TEST_F(Pkcs11ModuleTest, NotLoadedModuleCallsNothing) {
    fake.exportAs("Login", login);
    Pkcs11Module module("3a5c7e9b1d2f4860", u"Sym8Txt#", FakeLibrary::loader());
    // Login is exported here, yet the empty lookup list shows that an unloaded module does not
    // even search. Rows with a number answer -1 as their value, the text row GetCertFinger an
    // empty one.
    EXPECT_EQ(run(module, u"Login", {u"1", u"2"}), "||-1||-1||");
    EXPECT_EQ(run(module, u"GetCertFinger"), "||-1||||");
    EXPECT_EQ(run(module, u"DefaultPinCheck"), "||-1||-1||");
    EXPECT_EQ(run(module, u"SymEncrypt"), "||-1||-1||");
    EXPECT_EQ(run(module, u"NoSuchMethod"), "none");
    EXPECT_TRUE(fake.lookups.empty());
}

struct ReportCase {
    ServerAuthReport what;
    int32_t code;
    std::u16string text;  // empty: nothing is reported
};

// Takes WithParamInterface instead of TestWithParam, because the fixture already derives from
// ::testing::Test and a second such base would be ambiguous.
class ServerAuthReportTest : public Pkcs11ModuleTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ServerAuthReportTest, OnlyAcceptanceAndEachMethodsOwnFailureAreReported) {
    fake.exportAs("_SetErrorCode@8", setErrorCode);
    Pkcs11Module module("3a5c7e9b1d2f4860", u"Sym8Txt#", FakeLibrary::loader());
    pkcs11ModuleKind().reportServerAuth(loaded(module), GetParam().what, GetParam().code);
    if (GetParam().text.empty()) {
        EXPECT_TRUE(calls.empty());
    } else {
        EXPECT_EQ(calls, std::vector<std::string>{"SetErrorCode " + std::to_string(GetParam().code)});
        EXPECT_EQ(errorTexts, std::vector<std::u16string>{GetParam().text});
    }
}

constexpr auto verify = ServerAuthReport::verifyServerResponse;
constexpr auto check = ServerAuthReport::checkAuthenResponse;

// The same code is reported or dropped depending on the method: kAuthFailed belongs to verify,
// kAuthNotTrusted to check, and each is silent for the other. Acceptance is reported for both.
INSTANTIATE_TEST_SUITE_P(Outcomes, ServerAuthReportTest,
                         ::testing::Values(ReportCase{verify, kAuthAccepted, u"成功(0)"},
                                           ReportCase{check, kAuthAccepted, u"成功(0)"},
                                           ReportCase{verify, kAuthFailed, u"認證失敗"},
                                           ReportCase{check, kAuthNotTrusted, u"下單主機不受信任, 認證失敗"},
                                           ReportCase{verify, kAuthNotTrusted, u""},
                                           ReportCase{check, kAuthFailed, u""},
                                           ReportCase{verify, 1, u""}, ReportCase{check, -1, u""}));

TEST_F(Pkcs11ModuleTest, ForcedLogoutCallsTheLogoutExport) {
    fake.exportAs("_Logout@0", logout);
    Pkcs11Module module("3a5c7e9b1d2f4860", u"Sym8Txt#", FakeLibrary::loader());
    pkcs11ModuleKind().forceLogout(loaded(module));
    EXPECT_EQ(calls, std::vector<std::string>{"Logout"});
}

}  // namespace
}  // namespace lumivane
