// The PKCS11 table as a web page meets it over HTTPS, against the fixture token library: every
// ExecMethod with its export, arguments and answer, the variant without some exports, the
// server-authentication report, and the Logout when the agent stops.
#include <gtest/gtest.h>

#include "e2e/card_pkcs11_agent.h"

namespace lumivane::test {
namespace {

TEST(Pkcs11OverHttps, EveryMethodReachesItsExport) {
    FixtureAgent f;
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    // Checked before the session opens, so a fixture text of another length stops the test here
    // and not inside one of the cases.
    ASSERT_EQ(f.symCryptText().size(), 8u);
    const int token = f.agent().openSession("PKCS11");
    ASSERT_GT(token, 0) << f.agent().logText();
    // All cases run on the one session in table order, so what one case leaves in the component is
    // there for the next.
    for (const MethodCase& c : pkcs11Cases()) checkOverHttps(f, token, c);
}

TEST(Pkcs11OverHttps, MissingExportsAnswerCodeZero) {
    FixtureAgent f;
    // The variant is put in place before the agent starts, so the session opened below meets the
    // library without those exports.
    ASSERT_TRUE(f.useMissingVariant());
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int token = f.agent().openSession("PKCS11");
    ASSERT_GT(token, 0) << f.agent().logText();
    for (const MethodCase& c : pkcs11MissingCases()) checkOverHttps(f, token, c);
}

TEST(Pkcs11OverHttps, ServerAuthFailuresAreReportedToTheComponent) {
    FixtureAgent f;
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int token = f.agent().openSession("PKCS11");
    ASSERT_GT(token, 0);
    f.agent().exec(token, "GetServerAuth");
    // Drops the calls recorded so far, so the exact comparison below sees only what
    // VerifyServerResponse causes.
    f.takeCalls();
    // The failure is a value: the first field stays 0 and the second carries 3004, the same code
    // that SetErrorCode receives.
    EXPECT_EQ(f.agent().exec(token, "VerifyServerResponse", {std::string(64, '0')}), "||0||3004||");
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"SetErrorCode(3004, \"認證失敗\")"});
    EXPECT_EQ(f.agent().exec(token, "CheckAuthenResponse", {"x"}), "||0||3003||");
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"SetErrorCode(3003, \"下單主機不受信任, 認證失敗\")"});
}

TEST(Pkcs11OverHttps, StopLogsOutOfTheLoadedTokenOnce) {
    FixtureAgent f;
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int pkcs11 = f.agent().openSession("PKCS11");
    ASSERT_GT(pkcs11, 0);
    ASSERT_GT(f.agent().openSession("ATM"), 0);
    // Empties the record after both sessions are open, so what is read after stop() was called
    // during the stop.
    f.takeCalls();

    EXPECT_EQ(f.agent().stop(), 0);
    // The list must match whole: a second Logout(), or any recorded call for the ATM session,
    // would fail it.
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"Logout()"});
    const std::string log = f.agent().logText();
    EXPECT_NE(log.find("中介程式即將結束, 強制結束 PKCS11 元件, tokenId = (int)" + std::to_string(pkcs11)), std::string::npos)
        << log;
    EXPECT_NE(log.find("DEBUG - 強制 Logout() = (int)0"), std::string::npos) << log;
    // The 2 counts both sessions, PKCS11 and ATM, though only the first was logged out.
    EXPECT_NE(log.find("所有子程式已經全部結束, 數量 = (int)2"), std::string::npos) << log;
}

}  // namespace
}  // namespace lumivane::test
