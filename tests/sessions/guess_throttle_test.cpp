// The back-off of failed PIN and password checks: free at first, then doubling up to its bound,
// per origin, started afresh by a passed check or a quiet quarter of an hour.
#include "sessions/guess_throttle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/card_pkcs11_sessions.h"
#include "support/commands.h"

namespace lumivane {
namespace {

using std::chrono::milliseconds;

TEST(GuessThrottle, FreeAtFirstThenDoublingUpToItsBound) {
    GuessThrottle throttle;
    const SessionOwner page("https://evil.example");
    const SessionOwner other("https://bank.example");
    std::vector<int64_t> waits;
    std::vector<bool> escalations;
    for (int i = 0; i < 11; ++i) {
        waits.push_back(throttle.delayFor(page, 1000).count());
        escalations.push_back(throttle.recordFailure(page, 1000).escalated);
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, 250, 500, 1000, 2000, 4000, 5000}));
    // Told once per growth of the wait, then no more while it stays at its bound.
    EXPECT_EQ(escalations, (std::vector<bool>{false, false, false, false, true, true, true, true, true, true, false}));
    EXPECT_EQ(throttle.delayFor(other, 1000), milliseconds{0});

    throttle.recordSuccess(page);
    EXPECT_EQ(throttle.delayFor(page, 1000), milliseconds{0});

    for (int i = 0; i < 6; ++i) throttle.recordFailure(page, 2000);
    EXPECT_EQ(throttle.delayFor(page, 2000 + GuessThrottle::kForgetMs - 1), milliseconds{500});
    EXPECT_EQ(throttle.delayFor(page, 2000 + GuessThrottle::kForgetMs), milliseconds{0});
    // Tick wrap-around is no quiet time.
    for (int i = 0; i < 6; ++i) throttle.recordFailure(other, UINT32_MAX - 10);
    EXPECT_EQ(throttle.delayFor(other, 20), milliseconds{500});
}

std::mutex waitsMutex;
std::vector<int64_t> recordedWaits;
void recordWait(milliseconds wait) {
    std::lock_guard lock(waitsMutex);
    recordedWaits.push_back(wait.count());
}

// Through the session layer with the fixture library, whose Login answers 7 (a failure) until
// told to answer 0: the wait comes before the try, one log line per growth, and a pass resets.
TEST(GuessThrottleInSessions, FailedLoginsOfAnOriginWaitLonger) {
    test::FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    f.sessions.setSleeper(recordWait);
    recordedWaits.clear();
    const SessionOwner page("https://evil.example");
    const SessionOwner other("https://bank.example");
    const std::string token = std::to_string(test::tokenOf(f.sessions.OpenSession("PKCS11", page)));
    const std::string otherToken = std::to_string(test::tokenOf(f.sessions.OpenSession("PKCS11", other)));
    const auto login = [&](const std::string& t, const SessionOwner& owner) {
        return f.sessions.RunSessionCommand(t, test::componentCommand("Login", {"000000"}), owner);
    };
    f.sink.clear();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(login(token, page), "||0||7||");
    EXPECT_EQ(recordedWaits, (std::vector<int64_t>{250, 500}));
    size_t told = 0;
    for (const std::string& line : f.sink.lines) told += line.find("PIN 或密碼檢查已連續失敗") != std::string::npos;
    EXPECT_EQ(told, 3u);  // after the 5th, 6th and 7th failure

    // Another origin, and methods that check nothing, are not slowed.
    recordedWaits.clear();
    EXPECT_EQ(login(otherToken, other), "||0||7||");
    EXPECT_EQ(f.sessions.RunSessionCommand(token, test::componentCommand("GetCardType", {}), page), "||0||7||");
    EXPECT_TRUE(recordedWaits.empty());

    // A passed check (waited for once more) starts the origin afresh.
    f.environment.set("LUMIVANE_FIXTURE_RESULT", "0");
    EXPECT_EQ(login(token, page), "||0||0||");
    EXPECT_EQ(recordedWaits, (std::vector<int64_t>{1000}));
    recordedWaits.clear();
    f.environment.set("LUMIVANE_FIXTURE_RESULT", "7");
    EXPECT_EQ(login(token, page), "||0||7||");
    EXPECT_TRUE(recordedWaits.empty());
}

}  // namespace
}  // namespace lumivane
