// Sessions belong to the origin that opened them; the table is bounded per origin (where the least
// recently used idle session makes room) and in all; an origin that keeps naming sessions it does
// not have is slowed without holding up anybody else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "sessions/miss_throttle.h"
#include "support/commands.h"
#include "support/core_fixture.h"

using namespace lumivane;
using namespace std::chrono_literals;

namespace {

const std::string kNotFound = "||-1||沒有找到指定的 DllToken, 無法執行||";
const std::string kTooMany = "||-1||開啟的服務子程序已達上限, 無法建立||";

std::string tokenOf(const std::string& answer) {
    std::smatch m;
    static const std::regex re(R"(^\|\|0\|\|([0-9]+)\|\|$)");
    return std::regex_match(answer, m, re) ? m[1].str() : std::string();
}

// The delays a slowed lookup asked for, instead of waiting them.
std::mutex delaysMutex;
std::vector<std::chrono::milliseconds> delays;
void recordDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(delaysMutex);
    delays.push_back(d);
}

class Owners : public ::testing::Test {
protected:
    Owners() {
        core.sessions.setSleeper(recordDelay);
        std::lock_guard lock(delaysMutex);
        delays.clear();
    }
    std::string open(const SessionOwner& owner) { return tokenOf(core.sessions.OpenSession("TPM", owner)); }
    std::string run(const std::string& token, const SessionOwner& owner, std::u16string method = u"GetVersion") {
        return core.sessions.RunSessionCommand(token, test::componentCommand(std::move(method)), owner);
    }
    // The log lines that one request adds, without their time stamps.
    template <class Request>
    std::vector<std::string> linesOf(Request request) {
        const size_t before = core.sink.messages().size();
        request();
        const auto all = core.sink.messages();
        return {all.begin() + static_cast<long>(before), all.end()};
    }

    test::CoreFixture core;
};

const SessionOwner kBank("https://bank.example");

}  // namespace

TEST_F(Owners, OnlyTheOpeningOriginReachesASession) {
    const std::string token = open(kBank);
    ASSERT_FALSE(token.empty());
    // Any other owner gets the answer, and the log, of a token that names nothing.
    const SessionOwner others[] = {
        SessionOwner("https://evil.example"), SessionOwner("null"), SessionOwner(), SessionOwner(""),
        SessionOwner("https://bank.example/"), SessionOwner("HTTPS://BANK.EXAMPLE"), SessionOwner("http://bank.example"),
    };
    for (const SessionOwner& other : others) {
        SCOPED_TRACE(other.hasOrigin() ? "Origin: " + other.origin() : "no Origin");
        std::string foreign, unknown;
        const auto foreignLines = linesOf([&] { foreign = run(token, other, u"getDeviceID"); });
        const auto unknownLines = linesOf([&] { unknown = run("16777216", other, u"getDeviceID"); });
        EXPECT_EQ(foreign, kNotFound);
        EXPECT_EQ(foreign, unknown);
        EXPECT_EQ(foreignLines, unknownLines);
    }
    EXPECT_EQ(run(token, kBank), "||0||1.0.0.1||");
}

TEST_F(Owners, NoOriginAndNullAreOwnersOfTheirOwn) {
    const std::string none = open(SessionOwner());
    const std::string null = open(SessionOwner("null"));
    EXPECT_EQ(run(none, SessionOwner()), "||0||1.0.0.1||");
    EXPECT_EQ(run(null, SessionOwner("null")), "||0||1.0.0.1||");
    EXPECT_EQ(run(none, SessionOwner("null")), kNotFound);
    EXPECT_EQ(run(null, SessionOwner()), kNotFound);
}

TEST_F(Owners, TheInstallationMayLetOriginsShareSessions) {
    core.install.bindSessionsToOrigin = false;
    const std::string token = open(kBank);
    // Another site shares them only once it is approved itself: a site nobody approved never
    // uses an approved site's log-in.
    const SessionOwner partner("https://partner.example");
    EXPECT_EQ(run(token, partner), "||-1||使用者不允許此網站使用本機的安控元件||");
    ASSERT_FALSE(open(partner).empty());
    EXPECT_EQ(run(token, partner), "||0||1.0.0.1||");
    EXPECT_EQ(run(token, SessionOwner()), "||0||1.0.0.1||");
}

TEST_F(Owners, SessionsAreBoundedPerOriginAndInAll) {
    core.install.maxSessionsPerOrigin = 2;
    core.install.maxSessions = 3;
    const SessionOwner a("https://a.example"), b("https://b.example"), c("https://c.example");
    constexpr int kNone = -1;
    const struct {
        const SessionOwner* owner;
        bool opens;
        int ends;            // the step whose session makes room, or kNone
        const char* logged;  // the reason of a refusal
    } steps[] = {
        {&a, true, kNone, nullptr},
        {&a, true, kNone, nullptr},
        {&a, true, 0, nullptr},  // at its own limit, an origin's oldest session makes room
        {&b, true, kNone, nullptr},
        {&c, false, kNone, "ERROR - 開啟的服務子程序已達上限(3), 不再建立"},
        {&b, false, kNone, "ERROR - 開啟的服務子程序已達上限(3), 不再建立"},
        {&a, true, 1, nullptr},  // making room adds nothing to the total
    };
    std::vector<std::string> tokens;
    std::vector<bool> ended(std::size(steps), false);
    for (const auto& step : steps) {
        SCOPED_TRACE(tokens.size());
        std::string answer;
        const auto lines = linesOf([&] { answer = core.sessions.OpenSession("TPM", *step.owner); });
        tokens.push_back(tokenOf(answer));
        const auto madeRoom = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("結束其最久未使用的服務子程序") != std::string::npos;
        });
        if (step.ends != kNone) {
            ASSERT_NE(madeRoom, lines.end());
            EXPECT_EQ(*madeRoom, "DEBUG - 此來源開啟的服務子程序已達上限(2), 結束其最久未使用的服務子程序, tokenId = (int)" +
                                     tokens[static_cast<size_t>(step.ends)]);
            ended[static_cast<size_t>(step.ends)] = true;
        } else {
            EXPECT_EQ(madeRoom, lines.end());
        }
        if (step.opens) {
            EXPECT_FALSE(tokens.back().empty()) << answer;
        } else {
            EXPECT_EQ(answer, kTooMany);
            EXPECT_EQ(lines.back(), step.logged);
        }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].empty()) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(run(tokens[i], *steps[i].owner), ended[i] ? kNotFound : "||0||1.0.0.1||");
    }
    // An ended session makes room again; TPM sessions, which never expire, count like the others.
    core.sessions.endAllSessions();
    EXPECT_FALSE(open(c).empty());
}

namespace {

// Holds sessions' command locks on another thread, as commands running on them would.
class RunningCommands {
public:
    explicit RunningCommands(std::vector<SessionPtr> sessions)
        : thread_([this, sessions] {
              std::vector<std::unique_lock<std::mutex>> locks;
              for (const SessionPtr& session : sessions) locks.emplace_back(session->commandMutex);
              std::unique_lock lock(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return done_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~RunningCommands() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

TEST_F(Owners, TheLeastRecentlyUsedIdleSessionMakesRoom) {
    core.install.maxSessionsPerOrigin = 3;
    const auto session = [&](const std::string& token) { return core.sessions.table().find(std::stoi(token)); };
    test::fakeTicks = 0xFFFFFF00u;  // the tick wraps between the first session and the others
    const std::string first = open(kBank);
    test::fakeTicks = 0x100;
    const std::string second = open(kBank);
    const std::string third = open(kBank);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(third.empty());
    session(first)->module->lastUseTick = 0x150;  // the first was used last

    // Of the two used at the same tick, the older goes.
    test::fakeTicks = 0x200;
    const std::string fourth = open(kBank);
    ASSERT_FALSE(fourth.empty());
    EXPECT_EQ(run(second, kBank), kNotFound);
    EXPECT_TRUE(core.sink.contains("結束其最久未使用的服務子程序, tokenId = (int)" + second));

    // A session whose command runs is passed over (the third), then the next least recent goes.
    std::string fifth;
    {
        RunningCommands busy({session(third)});
        fifth = open(kBank);
    }
    ASSERT_FALSE(fifth.empty());
    EXPECT_EQ(run(first, kBank), kNotFound);
    EXPECT_EQ(run(third, kBank), "||0||1.0.0.1||");

    // When every session of the origin runs a command, the InitDLL is refused; other origins open.
    {
        RunningCommands busy({session(third), session(fourth), session(fifth)});
        std::string answer;
        const auto lines = linesOf([&] { answer = core.sessions.OpenSession("TPM", kBank); });
        EXPECT_EQ(answer, kTooMany);
        EXPECT_EQ(lines.back(), "ERROR - 此來源開啟的服務子程序已達上限(3), 不再建立");
        EXPECT_FALSE(open(SessionOwner("https://shop.example")).empty());
    }
    for (const std::string& token : {third, fourth, fifth}) EXPECT_EQ(run(token, kBank), "||0||1.0.0.1||") << token;
}

// InitDLLs of one origin at its limit, at the same time: each opens, each ends one other session,
// and the origin keeps exactly its limit of sessions, all of them answering.
TEST_F(Owners, InitDllsAtTheLimitAtTheSameTimeEachEndOneSession) {
    constexpr int kLimit = 4, kThreads = 4, kEach = 8;
    core.install.maxSessionsPerOrigin = kLimit;
    for (int i = 0; i < kLimit; ++i) ASSERT_FALSE(open(kBank).empty());
    std::atomic<int> opened{0};
    std::vector<std::thread> pages;
    for (int t = 0; t < kThreads; ++t) {
        pages.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const std::string token = open(kBank);
                if (!token.empty()) ++opened;
                run(token, kBank);  // races with the InitDLLs that may end it
            }
        });
    }
    for (std::thread& page : pages) page.join();
    EXPECT_EQ(opened.load(), kThreads * kEach);
    int live = 0;
    for (const SessionPtr& slot : core.sessions.table().snapshot()) {
        if (!slot) continue;
        ++live;
        EXPECT_EQ(run(std::to_string(slot->token), kBank), "||0||1.0.0.1||");
    }
    EXPECT_EQ(live, kLimit);
}

TEST(MissThrottle, SlowsAnOwnerAfterAHundredMissesAMinute) {
    MissThrottle throttle;
    const SessionOwner sweeper("https://sweeper.example"), page("https://page.example");
    for (uint32_t i = 1; i <= MissThrottle::kFreeMisses; ++i) {
        EXPECT_EQ(throttle.recordMiss(sweeper, i).delay, 0ms) << i;
    }
    const auto first = throttle.recordMiss(sweeper, 200);
    EXPECT_TRUE(first.firstSlowed);
    EXPECT_EQ(first.delay, MissThrottle::kStep);
    const auto second = throttle.recordMiss(sweeper, 300);
    EXPECT_FALSE(second.firstSlowed);
    EXPECT_GT(second.delay, first.delay);
    for (int i = 0; i < 500; ++i) throttle.recordMiss(sweeper, 400);
    EXPECT_EQ(throttle.recordMiss(sweeper, 500).delay, MissThrottle::kMaxDelay);
    // Another owner is not slowed by the sweep, and a new minute starts free (the tick wraps).
    EXPECT_EQ(throttle.recordMiss(page, 500).delay, 0ms);
    EXPECT_EQ(throttle.recordMiss(sweeper, 1 + MissThrottle::kWindowMs).delay, 0ms);
}

TEST(MissThrottle, MadeUpOriginsShareOneCountOnceTheTableIsFull) {
    MissThrottle throttle;
    for (size_t i = 0; i < MissThrottle::kMaxOwners; ++i) {
        throttle.recordMiss(SessionOwner("https://o" + std::to_string(i) + ".example"), 0);
    }
    // Beyond the table, every new origin adds to one shared count, which is slowed in turn.
    MissThrottle::Verdict last;
    for (uint32_t i = 0; i <= MissThrottle::kFreeMisses; ++i) {
        last = throttle.recordMiss(SessionOwner("https://new" + std::to_string(i) + ".example"), 1);
    }
    EXPECT_GT(last.delay, 0ms);
    // Once their minute is over, the old windows make room: a new origin counts on its own.
    EXPECT_EQ(throttle.recordMiss(SessionOwner("https://late.example"), MissThrottle::kWindowMs + 5).delay, 0ms);
}

TEST_F(Owners, MissesOfForeignAndUnknownTokensAreSlowedAlike) {
    const std::string token = open(kBank);
    const SessionOwner evil("https://evil.example");
    for (uint32_t i = 0; i < MissThrottle::kFreeMisses / 2; ++i) {
        ASSERT_EQ(run(token, evil), kNotFound);
        ASSERT_EQ(run("12345678", evil), kNotFound);
    }
    EXPECT_TRUE(delays.empty());
    EXPECT_FALSE(core.sink.contains("找不到 DllToken 的次數過多"));
    EXPECT_EQ(run(token, evil), kNotFound);
    EXPECT_EQ(run("12345678", evil), kNotFound);
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_LT(delays[0], delays[1]);
    EXPECT_TRUE(core.sink.contains("ERROR - 同一來源找不到 DllToken 的次數過多, 之後的回應將延遲"));
    // The bank's own commands are not slowed.
    EXPECT_EQ(run(token, kBank), "||0||1.0.0.1||");
    EXPECT_EQ(delays.size(), 2u);
}

namespace {

// A wait that lasts until the test releases it.
std::mutex gateMutex;
std::condition_variable gate;
bool waiting = false;
bool released = false;
void waitAtGate(std::chrono::milliseconds) {
    std::unique_lock lock(gateMutex);
    waiting = true;
    gate.notify_all();
    gate.wait(lock, [] { return released; });
}

}  // namespace

TEST_F(Owners, ASlowedMissHoldsNoLockThatOthersNeed) {
    waiting = released = false;
    const std::string bank = open(kBank);
    const SessionOwner evil("https://evil.example");
    for (uint32_t i = 0; i < MissThrottle::kFreeMisses; ++i) run(bank, evil);
    core.sessions.setSleeper(waitAtGate);
    std::thread sweeper([&] { EXPECT_EQ(run(bank, evil), kNotFound); });
    {
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [] { return waiting; });
    }
    // While the sweeper waits: the bank's session answers, new sessions open, the table is read.
    EXPECT_EQ(run(bank, kBank), "||0||1.0.0.1||");
    EXPECT_FALSE(open(evil).empty());
    EXPECT_EQ(core.sessions.table().slotCount(), 2u);
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gate.notify_all();
    sweeper.join();
}

// What the traffic log takes for a method of the session is what the session answers as one.
TEST_F(Owners, KnownMethodsAreThoseTheSessionAnswers) {
    const std::string token = open(kBank);
    const char* names[] = {
        "GetAgentVersion", "GetVersion",    "finalizeAgent", "GetDllVersion",       "GetDLLVersion",
        "GetErrorCode",    "getErrorCode",  "GetErrorMsg",   "getErrorMsg",         "GetServerAuth",
        "GetServerCode",   "GenAuthenCode", "GetAuthenState", "CheckAuthenResponse", "VerifyServerResponse",
        "GetAuthenCodeData", "setProvider", "getDeviceID",   "getPubKey",           "getSignature",
        "getversion",      "Login",         "SignPKCS7",     "",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const bool answered = run(token, kBank, utf8ToUtf16(name)) != "||-1||無效的 Function 名稱||";
        EXPECT_EQ(core.sessions.knowsMethod(token, kBank, name), answered);
    }
    // Without a session of its own, the names of every kind count.
    EXPECT_TRUE(core.sessions.knowsMethod(token, SessionOwner(), "SignPKCS7"));
    EXPECT_FALSE(core.sessions.knowsMethod(token, SessionOwner(), "login"));
}
