// The ATM and CARD tables as a web page meets them over HTTPS, against the fixture card
// libraries and their variant without some exports: every ExecMethod with its export,
// arguments, answer and code.
#include <gtest/gtest.h>

#include "e2e/card_pkcs11_agent.h"

namespace lumivane::test {
namespace {

TEST(CardOverHttps, EveryMethodOfBothTablesReachesItsExport) {
    FixtureAgent f;
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int atm = f.agent().openSession("ATM");
    const int card = f.agent().openSession("CARD");
    ASSERT_GT(atm, 0) << f.agent().logText();
    ASSERT_GT(card, 0) << f.agent().logText();
    for (const MethodCase& c : atmCases()) checkOverHttps(f, atm, c);
    for (const MethodCase& c : cardCases()) checkOverHttps(f, card, c);
}

TEST(CardOverHttps, MissingExportsAnswerByTheRowsRule) {
    FixtureAgent f;
    ASSERT_TRUE(f.useMissingVariant());
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int atm = f.agent().openSession("ATM");
    const int card = f.agent().openSession("CARD");
    ASSERT_GT(atm, 0) << f.agent().logText();
    ASSERT_GT(card, 0) << f.agent().logText();
    for (const MethodCase& c : atmMissingCases()) checkOverHttps(f, atm, c);
    for (const MethodCase& c : cardMissingCases()) checkOverHttps(f, card, c);
}

TEST(CardOverHttps, StopEndsCardSessionsWithoutCallingTheComponent) {
    FixtureAgent f;
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int card = f.agent().openSession("CARD");
    ASSERT_GT(card, 0);
    ASSERT_GT(f.agent().openSession("ATM"), 0);
    f.takeCalls();
    EXPECT_EQ(f.agent().stop(), 0);
    EXPECT_TRUE(f.takeCalls().empty());
    const std::string log = f.agent().logText();
    EXPECT_NE(log.find("中介程式即將結束, 強制結束 CARD 元件, tokenId = (int)" + std::to_string(card)), std::string::npos);
    EXPECT_EQ(log.find("強制 Logout()"), std::string::npos);
}

}  // namespace
}  // namespace lumivane::test
