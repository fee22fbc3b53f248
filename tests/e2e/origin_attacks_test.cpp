// What another page can do with a session or a device key that a first page made, over HTTPS
// against the real agent: nothing. Another origin, a sandboxed frame ("null") and a request
// without an Origin get exactly what a token that names nothing gets. Beside them: the session
// caps of install.ini and the traffic log's masking of secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>

#include "support/card_pkcs11_cases.h"
#include "e2e/card_pkcs11_agent.h"
#include "platform/profile.h"
#include "support/agent_process.h"
#include "support/commands.h"
#include "tpm/tpm_test_support.h"

namespace lumivane::test {
namespace {

using Origin = std::optional<std::string>;

const Origin kBank = "https://bank.example";
const std::string kNotFound = "||-1||沒有找到指定的 DllToken, 無法執行||";

struct Attacker {
    const char* what;
    Origin origin;
};

const Attacker kAttackers[] = {
    {"another origin", "https://evil.example"},
    {"a sandboxed frame", "null"},
    {"no Origin (a navigation, an image, a program)", std::nullopt},
    {"a look-alike origin", "https://bank.example.evil.example"},
    {"the bank's host over http", "http://bank.example"},
};

// A GET of /VESK with `params`, sent with the Origin header of `origin` (none for nullopt).
std::string send(const StagedAgent& agent, const Origin& origin, const httplib::Params& params) {
    auto client = agent.client();
    httplib::Headers headers;
    if (origin) headers.emplace("Origin", *origin);
    const auto res = client->Get("/VESK", params, headers);
    if (!res) return "(no answer: " + httplib::to_string(res.error()) + ")";
    return res->body;
}

int openFrom(const StagedAgent& agent, const Origin& origin, const std::string& kind) {
    return tokenOf(send(agent, origin, {{"InitDLL", kind}}));
}

std::string execFrom(const StagedAgent& agent, const Origin& origin, int token, const std::string& method,
                     const std::vector<std::string>& params = {}) {
    return send(agent, origin, test::execParams(token, method, params));
}

// The agent's own log lines (not the traffic blocks) written since `from`, without time stamps.
std::vector<std::string> logLinesSince(const StagedAgent& agent, size_t from) {
    const std::string log = agent.logText();
    std::istringstream in(log.substr(std::min(from, log.size())));
    std::vector<std::string> lines;
    static const std::regex line(R"(^\[[^\]]+\] ((DEBUG|ERROR) - .*)$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) lines.push_back(m[1]);
    }
    return lines;
}

// A token that no open session has.
int unusedToken(int token) { return token % 16777215 + 1; }

TEST(OriginAttacks, ALoggedInTokenSessionAnswersOnlyItsOrigin) {
    FixtureAgent f;
    StagedAgent& agent = f.agent();
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = openFrom(agent, kBank, "PKCS11");
    ASSERT_GT(token, 0) << agent.logText();
    ASSERT_EQ(execFrom(agent, kBank, token, "Login", {"1234"}), "||0||" + kFixtureNumber + "||");
    f.takeCalls();

    for (const Attacker& attacker : kAttackers) {
        SCOPED_TRACE(attacker.what);
        size_t mark = agent.logText().size();
        const std::string foreign = execFrom(agent, attacker.origin, token, "SignPKCS7", {"pay 1,000,000"});
        const auto foreignLines = logLinesSince(agent, mark);
        mark = agent.logText().size();
        const std::string unknown = execFrom(agent, attacker.origin, unusedToken(token), "SignPKCS7", {"pay 1,000,000"});
        const auto unknownLines = logLinesSince(agent, mark);

        EXPECT_EQ(foreign, kNotFound);
        EXPECT_EQ(foreign, unknown);  // byte for byte
        EXPECT_EQ(foreignLines, unknownLines);
        EXPECT_EQ(f.takeCalls(), std::vector<std::string>{}) << "the token library was reached";
        // The server-authentication methods, answered before any table, are closed to it too.
        EXPECT_EQ(execFrom(agent, attacker.origin, token, "GetServerAuth"), kNotFound);
    }
    // The bank's page itself still signs.
    EXPECT_EQ(execFrom(agent, kBank, token, "SignPKCS7", {"doc"}), "||0||" + kFixtureNumber + "||");
    EXPECT_EQ(f.takeCalls(), std::vector<std::string>{"SignPKCS7(\"doc\")"});
}

// An installation approves the bank and, for this test, every attacker that is a site: a page
// approved to use the agent still reaches no other site's keys. "null" cannot be approved by an
// installation, so a headless agent opens nothing for it.
AgentOptions approving(std::vector<std::string> origins) {
    AgentOptions options;
    for (std::string& origin : origins) options.stageOptions.insert(options.stageOptions.end(), {"--allow-site", origin});
    return options;
}

TEST(OriginAttacks, DeviceKeysAreReachedOnlyByTheOriginThatMadeThem) {
    StagedAgent agent(approving({*kBank, "https://evil.example", "https://bank.example.evil.example",
                                 "http://bank.example", "null"}));
    ASSERT_TRUE(agent.start()) << agent.output();
    const int bank = openFrom(agent, kBank, "TPM");
    ASSERT_GT(bank, 0);
    ASSERT_EQ(execFrom(agent, kBank, bank, "setProvider", {"1"}), "||0||0||");
    ASSERT_EQ(execFrom(agent, kBank, bank, "genECCKey", {"bank-key"}), "||0||0||");
    const std::string bankKey = execFrom(agent, kBank, bank, "getPubKey");
    ASSERT_GT(bankKey.size(), 100u) << bankKey;

    for (const Attacker& attacker : kAttackers) {
        SCOPED_TRACE(attacker.what);
        // The bank's session is out of reach.
        EXPECT_EQ(execFrom(agent, attacker.origin, bank, "selectSigner", {"bank-key"}), kNotFound);
        EXPECT_EQ(execFrom(agent, attacker.origin, bank, "getPubKey"), kNotFound);
        if (attacker.origin == "null") {
            EXPECT_EQ(send(agent, attacker.origin, {{"InitDLL", "TPM"}}), "||-1||沒有桌面可詢問使用者, 此網站未經允許||");
            continue;
        }
        // In a session of its own, the bank's key name finds nothing to sign with...
        const int own = openFrom(agent, attacker.origin, "TPM");
        ASSERT_GT(own, 0);
        EXPECT_EQ(execFrom(agent, attacker.origin, own, "setProvider", {"1"}), "||0||0||");
        EXPECT_EQ(execFrom(agent, attacker.origin, own, "selectSigner", {"bank-key"}), "||0||2005||");
        EXPECT_EQ(execFrom(agent, attacker.origin, own, "sign", {"transfer"}), "||0||2005||");
        EXPECT_EQ(execFrom(agent, attacker.origin, own, "getSignature"), "||0||||");
        // ...and genECCKey of that name makes the attacker's own key, not a replacement.
        EXPECT_EQ(execFrom(agent, attacker.origin, own, "genECCKey", {"bank-key"}), "||0||0||");
        EXPECT_NE(execFrom(agent, attacker.origin, own, "getPubKey"), bankKey);
    }

    // The bank's key is untouched: a new session of the bank signs with it, also after a restart.
    for (int round = 0; round < 2; ++round) {
        const int again = openFrom(agent, kBank, "TPM");
        EXPECT_EQ(execFrom(agent, kBank, again, "setProvider", {"1"}), "||0||0||");
        EXPECT_EQ(execFrom(agent, kBank, again, "selectSigner", {"bank-key"}), "||0||0||");
        EXPECT_EQ(execFrom(agent, kBank, again, "getPubKey"), bankKey);
        EXPECT_EQ(execFrom(agent, kBank, again, "sign", {"transfer"}), "||0||0||");
        const std::string signature = execFrom(agent, kBank, again, "getSignature");
        EXPECT_TRUE(tpmtest::signatureVerifies(bankKey.substr(5, bankKey.size() - 7), "transfer",
                                               signature.substr(5, signature.size() - 7)));
        if (round == 0) {
            ASSERT_EQ(agent.stop(), 0);
            ASSERT_TRUE(agent.start()) << agent.output();
        }
    }
}

TEST(OriginAttacks, AnInstallationMayLetOriginsShareSessions) {
    StagedAgent agent(approving({*kBank}));
    ASSERT_TRUE(writeProfileString(agent.folder() + "/install.ini", "Install", "bindSessionsToOrigin", "0"));
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = openFrom(agent, kBank, "TPM");
    ASSERT_GT(token, 0);
    // Shared with every approved site and the user's own programs, never with a site nobody
    // approved.
    for (const Attacker& other : kAttackers) {
        EXPECT_EQ(execFrom(agent, other.origin, token, "GetVersion"),
                  other.origin ? "||-1||使用者不允許此網站使用本機的安控元件||" : "||0||1.0.0.1||")
            << other.what;
    }
}

TEST(SessionCaps, AnOriginAtItsCapEndsItsOldestSessionAndTheTotalCapRefuses) {
    StagedAgent agent(approving({"https://a.example", "https://b.example", "https://c.example"}));
    const std::string ini = agent.folder() + "/install.ini";
    ASSERT_TRUE(writeProfileString(ini, "Install", "maxSessionsPerOrigin", "3"));
    ASSERT_TRUE(writeProfileString(ini, "Install", "maxSessions", "5"));
    ASSERT_TRUE(agent.start()) << agent.output();

    const std::string refused = "||-1||開啟的服務子程序已達上限, 無法建立||";
    const Origin a = "https://a.example", b = "https://b.example";
    constexpr int kNone = -1;
    const struct {
        Origin origin;
        bool opens;
        int ends;  // the step whose session makes room, or kNone
    } steps[] = {
        {a, true, kNone}, {a, true, kNone}, {a, true, kNone}, {a, true, 0},  // three per origin
        {b, true, kNone}, {std::nullopt, true, kNone}, {std::nullopt, false, kNone},  // five in all
        {"https://c.example", false, kNone}, {b, false, kNone},
        {a, true, 1},  // making room adds nothing to the total
    };
    std::vector<int> tokens;
    std::vector<bool> ended(std::size(steps), false);
    for (const auto& s : steps) {
        SCOPED_TRACE(tokens.size());
        // TPM sessions never expire when idle; they count against the caps like the others.
        const size_t mark = agent.logText().size();
        const std::string answer = send(agent, s.origin, {{"InitDLL", "TPM"}});
        tokens.push_back(tokenOf(answer));
        if (s.opens) {
            EXPECT_GT(tokens.back(), 0) << answer;
        } else {
            EXPECT_EQ(answer, refused);
        }
        if (s.ends != kNone) {
            const std::string madeRoom = "DEBUG - 此來源開啟的服務子程序已達上限(3), 結束其最久未使用的服務子程序, tokenId = (int)" +
                                         std::to_string(tokens[static_cast<size_t>(s.ends)]);
            const auto lines = logLinesSince(agent, mark);
            EXPECT_NE(std::find(lines.begin(), lines.end(), madeRoom), lines.end()) << agent.logText().substr(mark);
            ended[static_cast<size_t>(s.ends)] = true;
        }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] <= 0) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(execFrom(agent, steps[i].origin, tokens[i], "GetVersion"), ended[i] ? kNotFound : "||0||1.0.0.1||");
    }
    const std::string log = agent.logText();
    EXPECT_EQ(log.find("此來源開啟的服務子程序已達上限(3), 不再建立"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR - 開啟的服務子程序已達上限(5), 不再建立"), std::string::npos) << log;
    EXPECT_EQ(agent.stop(), 0);
    // Five open sessions and the two slots emptied to make room (the expiry pass would drop them).
    EXPECT_NE(agent.logText().find("所有子程式已經全部結束, 數量 = (int)7"), std::string::npos);
}

// A page that opens a session at every load keeps working when reloaded beyond the default cap.
TEST(SessionCaps, APageReloadedBeyondTheDefaultCapKeepsWorking) {
    StagedAgent agent(approving({*kBank, "https://shop.example"}));
    ASSERT_TRUE(agent.start()) << agent.output();
    const Origin other = "https://shop.example";
    const int others = openFrom(agent, other, "TPM");
    ASSERT_GT(others, 0);
    std::vector<int> tokens;
    for (int load = 1; load <= 64; ++load) {
        tokens.push_back(openFrom(agent, kBank, "TPM"));
        ASSERT_GT(tokens.back(), 0) << load;
    }
    const int latest = openFrom(agent, kBank, "TPM");  // the 65th load
    ASSERT_GT(latest, 0);
    EXPECT_EQ(execFrom(agent, kBank, tokens.front(), "GetVersion"), kNotFound);
    EXPECT_EQ(execFrom(agent, kBank, tokens[1], "GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(execFrom(agent, kBank, latest, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_NE(agent.logText().find("此來源開啟的服務子程序已達上限(64), 結束其最久未使用的服務子程序, tokenId = (int)" +
                                   std::to_string(tokens.front())),
              std::string::npos);
    // The other origin's session and its next InitDLL are untouched.
    EXPECT_EQ(execFrom(agent, other, others, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_GT(openFrom(agent, other, "TPM"), 0);
}

TEST(LogMasking, SecretsInParamsAndAnswersNeverReachTheLog) {
    const std::string plaintext = "decrypted-plaintext-0042";
    AgentOptions options;
    options.stageOptions = {"--fixtures", "--allow-site", *kBank, "--unattended"};
    options.environment["LUMIVANE_FIXTURE_TEXT_GetSymDecryptedData"] = plaintext;
    StagedAgent agent(options);
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = openFrom(agent, kBank, "PKCS11");
    ASSERT_GT(token, 0) << agent.logText();

    const struct {
        const char* method;
        std::vector<std::string> params;
        bool paramsHidden;
        bool answerHidden;
    } rows[] = {
        {"Login", {"pin-4321"}, true, false},
        {"login", {"pin-8765"}, true, false},                  // mistyped: no such method
        {"ChangePin", {"old-pin-1", "new-pin-2"}, true, false},
        {"SymDecrypt", {"cipher-text-1", "sym-key-77"}, true, true},
        {"GetSymDecryptedData", {}, false, true},
        {"GetSymEncryptedData", {}, false, false},
        {"SignPKCS7", {"document-to-sign"}, false, false},
        {"GetVersion", {"harmless-param"}, false, false},
        {"getDeviceID", {"tpm-only-name"}, true, false},       // a TPM method: not this session's
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        const size_t mark = agent.logText().size();
        const std::string answer = execFrom(agent, kBank, token, row.method, row.params);
        const std::string logged = agent.logText().substr(mark);
        for (size_t i = 0; i < row.params.size(); ++i) {
            const std::string masked = "-- PARAM Param" + std::to_string(i + 1) + " = *** , length = " +
                                       std::to_string(row.params[i].size()) + " bytes";
            EXPECT_EQ(logged.find(row.params[i]) == std::string::npos, row.paramsHidden) << logged;
            EXPECT_EQ(logged.find(masked) != std::string::npos, row.paramsHidden) << logged;
        }
        const std::string shownAnswer = "- Body : *** , length = " + std::to_string(answer.size()) + " bytes\n";
        EXPECT_EQ(logged.find(shownAnswer) != std::string::npos, row.answerHidden) << logged;
        EXPECT_EQ(logged.find("- Body : " + answer + "\n") == std::string::npos, row.answerHidden) << logged;
    }
    EXPECT_EQ(agent.logText().find(plaintext), std::string::npos);
}

}  // namespace
}  // namespace lumivane::test
