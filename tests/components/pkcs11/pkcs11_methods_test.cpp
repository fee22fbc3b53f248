// The PKCS11 table in-process on the fixture token library: every row's export, arguments,
// answer and use of the module; the server-authentication report; the forced Logout when the
// agent ends a session itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/card_pkcs11_sessions.h"
#include "trust/server_auth.h"

namespace lumivane::test {
namespace {

TEST(Pkcs11Methods, EveryRowReachesItsExport) {
    FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    const int32_t token = f.open("PKCS11");
    ASSERT_GT(token, 0);
    for (const MethodCase& c : pkcs11Cases()) checkCase(f, token, c);
}

TEST(Pkcs11Methods, MissingExportsAnswerCodeZero) {
    FixtureSessions f(LUMIVANE_MISSING_FIXTURE_DIR);
    const int32_t token = f.open("PKCS11");
    ASSERT_GT(token, 0);
    for (const MethodCase& c : pkcs11MissingCases()) checkCase(f, token, c);
}

TEST(Pkcs11Methods, ServerAuthOutcomesReachTheComponent) {
    FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    const int32_t token = f.open("PKCS11");
    ASSERT_GT(token, 0);

    const std::string challenge = f.run(token, "GetServerAuth");
    ASSERT_EQ(challenge.rfind("||0||", 0), 0u) << challenge;
    const std::string response =
        expectedServerResponse(FixtureSessions::kServerAuthCode, challenge.substr(5, challenge.size() - 7));
    f.takeCalls();
    EXPECT_EQ(f.run(token, "VerifyServerResponse", {response}), "||0||0||");
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"SetErrorCode(0, \"成功(0)\")"});

    // The challenge has been answered: the same response fails now.
    EXPECT_EQ(f.run(token, "VerifyServerResponse", {response}), "||0||3004||");
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"SetErrorCode(3004, \"認證失敗\")"});

    EXPECT_EQ(f.run(token, "CheckAuthenResponse", {"anything"}), "||0||3003||");
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"SetErrorCode(3003, \"下單主機不受信任, 認證失敗\")"});

    // The other server-authentication methods tell the component nothing.
    for (const char* method : {"GetServerCode", "GenAuthenCode", "GetAuthenCodeData", "GetAuthenState"}) {
        f.run(token, method);
        EXPECT_TRUE(f.takeCalls().empty()) << method;
    }
}

TEST(Pkcs11Methods, ServerAuthOutcomesAreNotReportedToCardSessions) {
    FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    for (const char* kind : {"ATM", "CARD"}) {
        const int32_t token = f.open(kind);
        ASSERT_GT(token, 0);
        f.takeCalls();
        EXPECT_EQ(f.run(token, "VerifyServerResponse", {"00"}), "||0||3004||");
        EXPECT_EQ(f.run(token, "CheckAuthenResponse", {"00"}), "||0||3003||");
        EXPECT_TRUE(f.takeCalls().empty()) << kind;
    }
}

// The idle-expiry pass and the shutdown end PKCS11 sessions with one Logout each; other kinds
// are ended without any call.
TEST(Pkcs11Methods, ExpiredSessionLogsOutOnce) {
    FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    sessionTicks = 1000;
    const int32_t pkcs11 = f.open("PKCS11");
    const int32_t card = f.open("CARD");
    ASSERT_GT(pkcs11, 0);
    ASSERT_GT(card, 0);
    f.module(pkcs11).lastUseTick = 1000;
    f.module(card).lastUseTick = 1000;
    f.takeCalls();

    sessionTicks = 1000 + 600u * 60000u;  // idle for exactly the time-out: not yet expired
    f.sessions.expireIdleSessions();
    EXPECT_TRUE(f.takeCalls().empty());
    EXPECT_FALSE(f.sink.contains("強制 Logout()"));

    sessionTicks = 1000 + 600u * 60000u + 1;
    f.sessions.expireIdleSessions();
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"Logout()"});
    EXPECT_TRUE(f.sink.contains("DEBUG - 強制 Logout() = (int)0"));
    EXPECT_EQ(f.run(pkcs11, "GetCardType"), "||-1||沒有找到指定的 DllToken, 無法執行||");

    f.sessions.endAllSessions();
    EXPECT_TRUE(f.takeCalls().empty()) << "the expired session was already logged out";
}

// A session that makes room for a new one of its origin is ended as the expiry pass ends it.
TEST(Pkcs11Methods, ASessionThatMakesRoomLogsOutOnce) {
    FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    f.install.maxSessionsPerOrigin = 1;
    const int32_t first = f.open("PKCS11");
    ASSERT_GT(first, 0);
    f.takeCalls();
    const int32_t second = f.open("PKCS11");
    ASSERT_GT(second, 0);
    const std::vector<std::string> calls = f.takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Logout()"), 1);
    EXPECT_TRUE(f.sink.contains("結束其最久未使用的服務子程序, tokenId = (int)" + std::to_string(first)));
    EXPECT_TRUE(f.sink.contains("DEBUG - 強制 Logout() = (int)0"));
    EXPECT_EQ(f.run(first, "GetCardType"), "||-1||沒有找到指定的 DllToken, 無法執行||");

    f.sessions.endAllSessions();
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"Logout()"}) << "only the second session is left";
}

TEST(Pkcs11Methods, ShutdownLogsOutEveryPkcs11SessionOnce) {
    FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    const int32_t pkcs11 = f.open("PKCS11");
    ASSERT_GT(pkcs11, 0);
    ASSERT_GT(f.open("ATM"), 0);
    f.takeCalls();
    f.sessions.endAllSessions();
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"Logout()"});
    EXPECT_TRUE(f.sink.contains("中介程式即將結束, 強制結束 PKCS11 元件, tokenId = (int)" + std::to_string(pkcs11)));
    EXPECT_TRUE(f.sink.contains("強制 Logout() = (int)0"));
    EXPECT_TRUE(f.sink.contains("所有子程式已經全部結束, 數量 = (int)2"));
}

TEST(Pkcs11Methods, ShutdownWithoutALogoutExportCallsNothing) {
    FixtureSessions f(LUMIVANE_MISSING_FIXTURE_DIR);
    ASSERT_GT(f.open("PKCS11"), 0);
    f.takeCalls();
    f.sessions.endAllSessions();
    EXPECT_TRUE(f.takeCalls().empty());
    EXPECT_TRUE(f.sink.contains("強制 Logout() = (int)0"));
}

}  // namespace
}  // namespace lumivane::test
