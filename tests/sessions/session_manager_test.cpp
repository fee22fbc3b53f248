/*
 * Drives the session layer through its text interface: OpenSession answers with a token,
 * RunSessionCommand takes that token with a command, and the answers come back as fields between
 * double bars. Each test opens sessions on a core of its own, then checks the answers, the log
 * lines in the sink and the slot count of the session table. Time is a fake tick that a test sets
 * before it opens a session and moves on before it calls expireIdleSessions.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/text.h"
#include "support/commands.h"
#include "support/core_fixture.h"
#include "trust/server_auth.h"

using namespace lumivane;

namespace {

ComponentCommand cmd(std::u16string method, std::u16string p1 = u"") {
    return test::componentCommand(std::move(method), {std::move(p1)});
}

// Gives the digits of a successful answer, so "||0||17||" becomes "17", and an empty string for a
// refusal or for any other shape. The callers test for emptiness to tell whether a session was
// opened.
std::string tokenOf(const std::string& answer) {
    std::smatch m;
    static const std::regex re(R"(^\|\|0\|\|([0-9]+)\|\|$)");
    return std::regex_match(answer, m, re) ? m[1].str() : std::string();
}

class Sessions : public ::testing::Test {
protected:
    test::CoreFixture core;
    std::string open(const std::string& kind) { return tokenOf(core.sessions.OpenSession(kind)); }
    std::string run(const std::string& token, std::u16string method, std::u16string p1 = u"") {
        return core.sessions.RunSessionCommand(token, cmd(std::move(method), std::move(p1)));
    }
};

}  // namespace

// Matching ignores letter case as well as the text around the name: "tpm" and "xTPMx" both open a
// TPM session, and "VESKCapiATL.dll" is taken for CAPI.
TEST_F(Sessions, TheInitDllValueNamesTheKindAsASubstring) {
    struct Case {
        const char* value;
        const char* answer;  // nullptr: a token
    } cases[] = {
        {"", "||-1||無效的 DLL 檔名||"},
        {"XYZ", "||-1||無效的 DLL 檔名||"},
        {"tpm", nullptr},
        {"xTPMx", nullptr},
        {"VESKCapiATL.dll", "||-1||中介程式 CAPI DLL 載入失敗||"},  // no library in the folder
        {"CAPI-CARD", "||-1||中介程式 CAPI DLL 載入失敗||"},        // CAPI is tested first
        {"pkcs11", "||-1||中介程式 PKCS11 DLL 載入失敗||"},
        {"card", "||-1||中介程式 CARD DLL 載入失敗||"},
        {"ATM", "||-1||中介程式 ATM OCX 載入失敗||"},
    };
    for (const auto& c : cases) {
        const std::string answer = core.sessions.OpenSession(c.value);
        if (c.answer) {
            EXPECT_EQ(answer, c.answer) << c.value;
        } else {
            EXPECT_FALSE(tokenOf(answer).empty()) << c.value << ": " << answer;
        }
    }
    // Seven of the nine values are refused; the two slots belong to "tpm" and "xTPMx".
    EXPECT_EQ(core.sessions.table().slotCount(), 2u);  // failures leave the table as it was
    EXPECT_TRUE(core.sink.contains("DEBUG - 中介程式 CAPI DLL 載入失敗 = (DWORD)0x"));
    EXPECT_TRUE(core.sink.contains("DEBUG - 建立 TPM 服務子程序 = (int)0"));
    EXPECT_TRUE(core.sink.contains("DEBUG - 即將載入dll元件類型 = TPM"));
}

TEST_F(Sessions, TokensAreDistinctAndInRange) {
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
        const std::string t = open("TPM");
        // An open that was refused gives an empty string, on which stol throws, so the test fails
        // here and not at the range checks.
        const long v = std::stol(t);
        EXPECT_GE(v, 1);
        EXPECT_LE(v, 16777215);
        tokens.insert(t);
    }
    EXPECT_EQ(tokens.size(), 50u);
}

// Only the leading number of the token text counts, after an optional space and plus sign. Text
// without a number is treated like "0", as no token given, while 99999999 is a number but lies
// above the largest token, 16777215, and so is not found.
TEST_F(Sessions, TokenTextRules) {
    const std::string token = open("TPM");
    EXPECT_EQ(run("", u"GetVersion"), "||-1||沒有指定 DllToken, 無法執行||");
    EXPECT_EQ(run("0", u"GetVersion"), "||-1||沒有指定 DllToken, 無法執行||");
    EXPECT_EQ(run("abc", u"GetVersion"), "||-1||沒有指定 DllToken, 無法執行||");
    EXPECT_EQ(run("99999999", u"GetVersion"), "||-1||沒有找到指定的 DllToken, 無法執行||");
    EXPECT_EQ(run(token + "abc", u"GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(run(" +" + token, u"GetVersion"), "||0||1.0.0.1||");
}

// Method names are matched with their letter case, so "getversion" is unknown where "GetVersion"
// answers.
TEST_F(Sessions, CommonMethodsOfATpmSession) {
    const std::string token = open("TPM");
    EXPECT_EQ(run(token, u"GetAgentVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(run(token, u"getversion"), "||-1||無效的 Function 名稱||");
    EXPECT_EQ(run(token, u"GetDllVersion"), "||-1||無效的 Function 名稱||");
    EXPECT_EQ(run(token, u"GetErrorCode"), "||-1||無效的 Function 名稱||");
    EXPECT_EQ(run(token, u"finalizeAgent"), "||-1||-1||");
    EXPECT_EQ(run(token, u"GetVersion"), "||0||1.0.0.1||");  // still open
    EXPECT_TRUE(core.sink.contains("DEBUG - 執行 Function = finalizeAgent"));
}

TEST_F(Sessions, ServerAuthenticationMethods) {
    const std::string token = open("TPM");
    EXPECT_EQ(run(token, u"GenAuthenCode"), "||0||3006||");
    EXPECT_EQ(run(token, u"GetAuthenState"), "||0||0||");
    EXPECT_EQ(run(token, u"GetAuthenCodeData"), "||0||||");
    EXPECT_EQ(run(token, u"CheckAuthenResponse", u"anything"), "||0||3003||");
    EXPECT_EQ(run(token, u"VerifyServerResponse", u"00"), "||0||3004||");  // no challenge yet

    const std::string answer = run(token, u"GetServerAuth");
    std::smatch m;
    // The outer group is the whole challenge and the inner one the number after its hyphen, from
    // which challengeText must rebuild the same text. The matches point into answer, so it has to
    // stay alive while m is read.
    ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(^\|\|0\|\|([0-9A-F]{64}-([0-9]+))\|\|$)"))) << answer;
    const std::string challenge = m[1];
    EXPECT_EQ(challenge, challengeText("CODE1234-0000-1111-2222", std::stoi(m[2])));
    std::string response = expectedServerResponse("CODE1234-0000-1111-2222", challenge);
    for (char& c : response) c = static_cast<char>(std::tolower(c));  // letter case does not matter
    EXPECT_EQ(run(token, u"VerifyServerResponse", utf8ToUtf16(response)), "||0||0||");
    // A challenge answers once.
    EXPECT_EQ(run(token, u"VerifyServerResponse", utf8ToUtf16(response)), "||0||3004||");

    const std::string second = run(token, u"GetServerCode");
    // Cuts the challenge out of the answer: five characters go in front and two behind, seven in
    // all. For "||0||AB-3||", 11 long, substr(5, 4) leaves "AB-3".
    const std::string wrong = expectedServerResponse("another code", second.substr(5, second.size() - 7));
    EXPECT_EQ(run(token, u"VerifyServerResponse", utf8ToUtf16(wrong)), "||0||3004||");
    // Two challenges in a row differ.
    EXPECT_NE(run(token, u"GetServerCode"), run(token, u"GetServerCode"));
}

TEST(ServerAuth, AnEmptyCodeNeverAuthenticates) {
    ServerAuthState state;
    const std::string challenge = state.issueChallenge("");
    EXPECT_EQ(state.verifyServerResponse("", expectedServerResponse("", challenge)), kAuthFailed);
}

TEST_F(Sessions, IdleExpiryUsesWrapSafeTicksAndStrictComparison) {
    // Starts 16 ticks before the 32-bit counter wraps, so the later sums come out small: adding
    // 36000000 gives 35999984. Only an unsigned difference still yields the true idle time.
    test::fakeTicks = 0xFFFFFFF0u;  // the counter wraps during the session's idle time
    const std::string token = open("TPM");
    ASSERT_FALSE(token.empty());
    // TPM sessions never expire; give this one the library kinds' time-out to test the arithmetic.
    core.sessions.table().find(std::stoi(token))->module->timeoutMinutes = 600;

    test::fakeTicks = 0xFFFFFFF0u + 36000000u;  // exactly 600 minutes: not yet
    core.sessions.expireIdleSessions();
    EXPECT_TRUE(core.sink.contains("子程式的停用時間(秒) = (int)36000"));
    EXPECT_TRUE(core.sink.contains("判斷這個子程式尚未逾期"));
    // This command must not count as a use: had it refreshed the last-use tick, the session would
    // be idle for one millisecond at the next check and would not expire.
    EXPECT_EQ(run(token, u"GetVersion"), "||0||1.0.0.1||");

    test::fakeTicks = 0xFFFFFFF0u + 36000001u;
    core.sessions.expireIdleSessions();
    EXPECT_TRUE(core.sink.contains("判斷這個子程式已經逾期, 元件強制進行結束"));
    EXPECT_TRUE(core.sink.contains("Basic(" + token + ") 服務子程式已逾時, 結束服務"));
    EXPECT_TRUE(core.sink.contains("執行中子程式數量 = (int)1"));  // the emptied slot stays
    EXPECT_EQ(run(token, u"GetVersion"), "||-1||沒有找到指定的 DllToken, 無法執行||");

    // The first pass ended the session but kept its slot; this second pass finds the slot empty
    // and removes it, which brings the count to 0.
    core.sessions.expireIdleSessions();
    EXPECT_TRUE(core.sink.contains("判斷子程式早已結束"));
    EXPECT_EQ(core.sessions.table().slotCount(), 0u);
}

TEST_F(Sessions, TpmSessionsNeverExpireAndShutdownCountsSlots) {
    test::fakeTicks = 0;
    open("TPM");
    open("TPM");
    // Nearly 25 days in milliseconds, far beyond the 600 minutes used in the test above.
    test::fakeTicks = 0x7FFFFFFF;
    core.sessions.expireIdleSessions();
    EXPECT_EQ(core.sessions.table().slotCount(), 2u);
    core.sessions.endAllSessions();
    EXPECT_TRUE(core.sink.contains("所有子程式已經全部結束, 數量 = (int)2"));
    EXPECT_EQ(core.sessions.table().slotCount(), 0u);
}
