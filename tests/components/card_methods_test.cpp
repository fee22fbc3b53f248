// The ATM and CARD tables in-process on the fixture card libraries: every row's export,
// arguments, answer (with the status, fixed or loaded-only code) and use of the module.
#include <gtest/gtest.h>

#include <regex>

#include "components/card_pkcs11_sessions.h"

namespace lumivane::test {
namespace {

struct TableRun {
    const char* kind;
    const char* libraries;
    std::vector<MethodCase> (*cases)();
};

class CardTables : public ::testing::TestWithParam<TableRun> {};

TEST_P(CardTables, EveryRowAnswersAsItsKindSays) {
    FixtureSessions f(GetParam().libraries);
    const int32_t token = f.open(GetParam().kind);
    ASSERT_GT(token, 0);
    for (const MethodCase& c : GetParam().cases()) checkCase(f, token, c);
}

INSTANTIATE_TEST_SUITE_P(Tables, CardTables,
                         ::testing::Values(TableRun{"ATM", LUMIVANE_FIXTURE_DIR, atmCases},
                                           TableRun{"CARD", LUMIVANE_FIXTURE_DIR, cardCases},
                                           TableRun{"ATM", LUMIVANE_MISSING_FIXTURE_DIR, atmMissingCases},
                                           TableRun{"CARD", LUMIVANE_MISSING_FIXTURE_DIR, cardMissingCases}),
                         [](const auto& info) {
                             return std::string(info.param.kind) +
                                    (std::string(info.param.libraries).ends_with("missing") ? "Missing" : "");
                         });

// GetServerAuth issues a challenge for every kind but ATM, whose row says it answers 0 instead;
// GetServerCode issues one for both.
TEST(CardServerAuth, OnlyTheAtmRowAnswersGetServerAuthWithoutAChallenge) {
    const std::regex challenge(R"(^\|\|0\|\|[0-9A-F]{64}-[0-9]+\|\|$)");
    struct Case {
        const char* kind;
        bool challenged;
    };
    for (const Case& c : {Case{"ATM", false}, Case{"CARD", true}}) {
        SCOPED_TRACE(c.kind);
        FixtureSessions f(LUMIVANE_FIXTURE_DIR);
        const int32_t token = f.open(c.kind);
        ASSERT_GT(token, 0);
        const std::string answer = f.run(token, "GetServerAuth");
        if (c.challenged) {
            EXPECT_TRUE(std::regex_match(answer, challenge)) << answer;
        } else {
            EXPECT_EQ(answer, "||0||0||");
        }
        const std::string code = f.run(token, "GetServerCode");
        EXPECT_TRUE(std::regex_match(code, challenge)) << code;
    }
}

}  // namespace
}  // namespace lumivane::test
