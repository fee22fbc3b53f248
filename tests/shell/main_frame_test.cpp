// The main frame without a desktop: the order of its creation steps and their failures, the
// tooltip rule, the idle-expiry pass on a settable tick counter, and the service across lock
// and unlock of the session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/paths.h"
#include "shell/frame_fixture.h"
#include "support/eventually.h"

using namespace lumivane;
using lumivane::test::RecordingSink;
using lumivane::test::FrameFolder;

namespace {

// Desktop steps that record their calls among the log lines, each answering as told.
struct RecordedSteps {
    // The same sink is given to the frame's logger, so desktop calls and log lines form one
    // sequence whose order can be compared. The tests fill this struct by position: the sink, then
    // the three answers in the order below.
    RecordingSink& events;
    bool registers = true;
    bool createsLogWindow = true;
    bool createsTray = true;

    // The returned callbacks hold a pointer to this object, so it must stay alive for as long as
    // the frame may call them.
    DesktopSteps steps() {
        DesktopSteps s;
        s.registerSessionNotification = [this](uint32_t& error) {
            events.add("[register]");
            // Set whatever the answer is; it shows in the log only when registration fails, as
            // (DWORD)0x00000007.
            error = 7;
            return registers;
        };
        s.createLogWindow = [this] {
            events.add("[log window]");
            return createsLogWindow;
        };
        s.createTrayIcon = [this](const std::string& toolTip) {
            events.add("[tray] " + toolTip);
            return createsTray;
        };
        s.startTimer = [this] { events.add("[timer]"); };
        return s;
    }
};

// The expected line depends on who runs the tests: 1 for an effective user id of 0, otherwise 0.
std::string elevationLine() {
    return std::string("DEBUG - IsProcessElevated() Token是否正常 = (int)") + (::geteuid() == 0 ? "1" : "0");
}


using test::eventually;

}  // namespace

TEST(MainFrameCreation, RunsEveryStepInOrder) {
    test::ScopedEnvironment locale;
    // Fixes the language before OnCreate builds the tooltip; otherwise the developer's own locale
    // could change the expected "[tray]" line.
    locale.set("LC_ALL", "C.UTF-8");
    FrameFolder folder;
    RecordingSink events;  // outlives the frame, which still logs while it ends
    auto frame = folder.makeFrame();
    frame->logger().setSink(&events);
    RecordedSteps desktop{events};

    ASSERT_TRUE(frame->OnCreate(desktop.steps()));
    const std::string port = std::to_string(frame->service().servicePort());
    // The three desktop steps come before the first log line. A successful service start is logged
    // ahead of the time-out and the timer, whereas a failed start is reported after both, as the
    // "no credentials" case below checks.
    const std::vector<std::string> expected = {
        "[register]",
        "[log window]",
        "[tray] Basic - Version : 1.0.0.1",
        "DEBUG - 安控中介程式 = " + programName(),
        "DEBUG - 版號 = 1.0.0.1",
        elevationLine(),
        "DEBUG - https 服務已經啟動, port = (int)" + port,
        "DEBUG - 設定元件 DLL 檢察 Timeout 時間(分鐘) = (int)600",
        "[timer]",
        "DEBUG - 啟動 timer 檢查, 間隔(分鐘) = (int)30",
    };
    EXPECT_EQ(events.messages(), expected);
    EXPECT_EQ(frame->service().servicePort(), folder.port());
    // The fixture's setting.ini holds only the port, so 600 minutes is the default.
    EXPECT_EQ(frame->componentTimeout(), 600);
    EXPECT_TRUE(test::acceptsConnections(folder.port()));
}

namespace {

struct FailureCase {
    const char* name;
    // What the case is given, in the positional order of the rows: a certificate and key in the
    // folder, the answers of the three desktop steps, and the frame's own tray switch.
    bool credentials, registers, createsLogWindow, createsTray, showTrayIcon;
    // Expected result of OnCreate, and also whether the service runs afterwards: a creation that
    // fails must leave nothing serving.
    bool created;
    std::vector<std::string> errors;  // the ERROR lines, in order
    bool trayAsked;
};

}  // namespace

TEST(MainFrameCreation, FailingStepsLogTheirTextAndOnlySomeEndCreation) {
    // Only a missing log window or a failed service start ends creation. Without the log window
    // the tray step is not reached, so trayAsked is false. With NOTRAY the tray step would answer
    // false, yet no error is expected, because it is not asked at all.
    const FailureCase cases[] = {
        {"notices unavailable", true, false, true, true, true, true,
         {"ERROR - Register Session Notification Failed!",
          "ERROR - WTSRegisterSessionNotification = (DWORD)0x00000007"},
         true},
        {"no log window", true, true, false, true, true, false, {"ERROR - 建立 作業記錄 視窗失敗"}, false},
        // No tray host yet: the agent goes on serving (the icon shows once a host appears).
        {"no tray host", true, true, true, false, true, true, {"ERROR - 建立 TrayIcon 視窗失敗"}, true},
        {"NOTRAY", true, true, true, false, false, true, {}, false},
        {"no credentials", false, true, true, true, true, false,
{"ERROR - https 服務啟動失敗"}, true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameFolder folder(c.credentials);
        RecordingSink events;
        auto frame = folder.makeFrame(c.showTrayIcon);
        frame->logger().setSink(&events);
        RecordedSteps desktop{events, c.registers, c.createsLogWindow, c.createsTray};

        EXPECT_EQ(frame->OnCreate(desktop.steps()), c.created);
        std::vector<std::string> errors;
        bool trayAsked = false;
        for (const std::string& e : events.messages()) {
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test.
            if (e.rfind("ERROR - ", 0) == 0) errors.push_back(e);
            if (e.rfind("[tray]", 0) == 0) trayAsked = true;
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(trayAsked, c.trayAsked);
        EXPECT_EQ(frame->service().running(), c.created);
        if (!c.credentials) {
            // The time-out and the timer are set up before the failure ends creation.
            const auto all = events.messages();
            ASSERT_GE(all.size(), 3u);
            EXPECT_EQ(all[all.size() - 2], "DEBUG - 啟動 timer 檢查, 間隔(分鐘) = (int)30");
            EXPECT_EQ(all.back(), "ERROR - https 服務啟動失敗");
        }
    }
}

TEST(MainFrameToolTip, FollowsTheDesktopLocaleWithTheDefaultSettings) {
    // LC_ALL decides when it has a value: en_US there beats zh_TW in LANG. An empty LC_ALL counts
    // as unset and LANG decides. zh_TW.BIG5 gives the English text, so the language alone is not
    // enough for the Chinese one.
    const struct {
        const char* lcAll;
        const char* lang;
        std::string toolTip;
    } cases[] = {
        // The construction wrote the defaults; creation reads them back, and the reader trims
        // the prefix's trailing blank.
        {"zh_TW.UTF-8", "C", "Corvelle-ORBELumivane45 - 版本 :1.0.0.1"},
        {"", "zh_TW.UTF-8", "Corvelle-ORBELumivane45 - 版本 :1.0.0.1"},
        {"en_US.UTF-8", "zh_TW.UTF-8", "Basic - Version : 1.0.0.1"},
        {"zh_TW.BIG5", "C", "Basic - Version : 1.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lcAll);
        test::ScopedEnvironment locale;
        locale.set("LC_ALL", c.lcAll);
        locale.set("LANG", c.lang);
        // LC_MESSAGES ranks between LC_ALL and LANG, so an inherited value could decide the row
        // whose LC_ALL is empty.
        locale.unset("LC_MESSAGES");
        FrameFolder folder;
        // Must happen before makeFrame, whose constructor then writes a file with the default
        // settings.
        std::remove((folder.folder() + "/setting.ini").c_str());
        RecordingSink events;
        auto frame = folder.makeFrame();
        RecordedSteps desktop{events};
        // The result is not checked: the folder's free port went with setting.ini, and the tray
        // step is asked even when the service cannot start.
        frame->OnCreate(desktop.steps());
        const auto all = events.messages();
        const auto tray =
            std::find_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("[tray]", 0) == 0; });
        ASSERT_NE(tray, all.end());
        EXPECT_EQ(*tray, "[tray] " + c.toolTip);
    }
}

namespace {

struct IdleCase {
    const char* name;
    // Selects the first line of the pass: 12 is logged as CAPI and 11 as PKCS11, while 13 and 14
    // get no such line.
    int32_t moduleId;
    int32_t timeoutMinutes;
    uint32_t lastUse;
    std::vector<std::string> lines;  // what the pass logs for this session, with @ for its token
};

// A session put straight into the table, as OpenSession leaves it (module not loaded: the
// PKCS11 case then shows the Logout that could not be called).
int32_t addSession(CMainFrame& frame, int32_t moduleId, int32_t timeoutMinutes, uint32_t lastUse) {
    auto session = std::make_shared<ComponentSession>();
    session->module = std::make_unique<ComponentModule>(u"X", moduleId, 0);
    session->module->timeoutMinutes = timeoutMinutes;
    session->module->lastUseTick = lastUse;
    return frame.sessions().table().append(session);
}

// Tokens are known only once the sessions are in the table, so the expected lines carry @ until
// then. Only the first @ is replaced, and a line without one is returned unchanged.
std::string withToken(std::string line, int32_t token) {
    const auto at = line.find('@');
    if (at != std::string::npos) line.replace(at, 1, std::to_string(token));
    return line;
}

}  // namespace

TEST(MainFrameTimer, ExpiresSessionsIdleForLongerThanTheirTimeOut) {
    constexpr uint32_t kNow = 50'000'000;
    // 600 minutes are 36,000,000 ms. Idle for exactly that long, a session stays; at 36,000,001 ms
    // it ends. Both log 36000 seconds, since the division drops the remainder.
    constexpr uint32_t kLimit = 600u * 60'000u;
    // In the last row a time-out of 0 means no expiry. Its lastUse, 50,000,000 - 2,000,000,000,
    // wraps below zero to 2,344,967,296; the unsigned subtraction in the pass wraps back to
    // 2,000,000,000 ms, logged as 2000000 seconds.
    const std::vector<IdleCase> cases = {
        {"exactly at the limit", 12, 600, kNow - kLimit,
         {"DEBUG - 子程式為 CAPI 元件", "DEBUG - 子程式的 tokenId = (int)@", "DEBUG - 子程式的逾時設定(分鐘) = (int)600",
          "DEBUG - 子程式的停用時間(秒) = (int)36000", "DEBUG - 判斷這個子程式尚未逾期"}},
        {"one millisecond past it", 12, 600, kNow - kLimit - 1,
         {"DEBUG - 子程式為 CAPI 元件", "DEBUG - 子程式的 tokenId = (int)@", "DEBUG - 子程式的逾時設定(分鐘) = (int)600",
          "DEBUG - 子程式的停用時間(秒) = (int)36000", "DEBUG - 判斷這個子程式已經逾期, 元件強制進行結束",
          "DEBUG - Basic(@) 服務子程式已逾時, 結束服務"}},
        {"PKCS11 not loaded", 11, 1, kNow - 60'001,
         {"DEBUG - 子程式為 PKCS11 元件", "DEBUG - 子程式的 tokenId = (int)@", "DEBUG - 子程式的逾時設定(分鐘) = (int)1",
          "DEBUG - 子程式的停用時間(秒) = (int)60", "DEBUG - 判斷這個子程式已經逾期, 元件強制進行結束",
          "DEBUG - 強制 Logout() = (int)-1", "DEBUG - Basic(@) 服務子程式已逾時, 結束服務"}},
        {"used in the same millisecond", 13, 600, kNow,
         {"DEBUG - 子程式的 tokenId = (int)@", "DEBUG - 子程式的逾時設定(分鐘) = (int)600",
          "DEBUG - 子程式的停用時間(秒) = (int)0", "DEBUG - 判斷這個子程式尚未逾期"}},
        {"no time-out", 14, 0, kNow - 2'000'000'000u,
         {"DEBUG - 子程式的 tokenId = (int)@", "DEBUG - 子程式的逾時設定(分鐘) = (int)0",
          "DEBUG - 子程式的停用時間(秒) = (int)2000000", "DEBUG - 判斷這個子程式尚未逾期"}},
    };

    FrameFolder folder;
    RecordingSink events;
    auto frame = folder.makeFrame(false);
    ASSERT_TRUE(frame->OnCreate());
    // Attached after OnCreate, so the creation lines stay out of the exact comparison below.
    frame->logger().setSink(&events);
    test::fakeTicks = kNow;
    std::vector<int32_t> tokens;
    for (const IdleCase& c : cases) tokens.push_back(addSession(*frame, c.moduleId, c.timeoutMinutes, c.lastUse));

    frame->OnTimer();
    // Visited from the last slot to the first.
    std::vector<std::string> expected;
    // The index is unsigned: testing before the decrement visits 4 down to 0 and stops without
    // wrapping.
    for (size_t i = cases.size(); i-- > 0;) {
        for (const std::string& line : cases[i].lines) expected.push_back(withToken(line, tokens[i]));
    }
    // Still 5, although two sessions have just ended: their slots remain in the table until the
    // next pass.
    expected.push_back("DEBUG - 執行中子程式數量 = (int)5");
    EXPECT_EQ(events.messages(), expected);

    // The next pass drops the two emptied slots and leaves the rest as they were.
    events.clear();
    // The fake tick has not moved, so the three remaining sessions are judged as before and stay.
    frame->OnTimer();
    const auto next = events.messages();
    EXPECT_EQ(std::count(next.begin(), next.end(), "DEBUG - 判斷子程式早已結束"), 2);
    EXPECT_EQ(next.back(), "DEBUG - 執行中子程式數量 = (int)3");
}

TEST(MainFrameTimer, IdleTimeSurvivesTheTickCounterWrapping) {
    FrameFolder folder;
    RecordingSink events;
    auto frame = folder.makeFrame(false);
    ASSERT_TRUE(frame->OnCreate());
    frame->logger().setSink(&events);
    // In the second row 0x01000000 - 0xFF000000 is 0x02000000, or 33,554,432 ms: 33554 seconds,
    // far beyond the one minute allowed. A plain comparison of the two ticks would take the last
    // use for a time in the future.
    const struct {
        uint32_t lastUse, now;
        const char* idleLine;
        bool expired;
    } cases[] = {
        {0xFFFFF000u, 0x00000800u, "DEBUG - 子程式的停用時間(秒) = (int)6", false},  // 6,144 ms across the wrap
        {0xFF000000u, 0x01000000u, "DEBUG - 子程式的停用時間(秒) = (int)33554", true},
    };
    for (const auto& c : cases) {
        events.clear();
        const int32_t token = addSession(*frame, 12, 1, c.lastUse);
        test::fakeTicks = c.now;
        frame->OnTimer();
        const auto lines = events.messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.idleLine), lines.end()) << c.idleLine;
        const std::string gone = "DEBUG - Basic(" + std::to_string(token) + ") 服務子程式已逾時, 結束服務";
        EXPECT_EQ(std::find(lines.begin(), lines.end(), gone) != lines.end(), c.expired) << c.idleLine;
        // The first row's session has not expired; left in the table, it would be judged again in
        // the second row and add its own lines.
        frame->sessions().endAllSessions();
    }
}

TEST(MainFrameSession, LockStopsTheServiceAndUnlockStartsItAgain) {
    FrameFolder folder;
    RecordingSink events;
    auto frame = folder.makeFrame(false);
    ASSERT_TRUE(frame->OnCreate());
    frame->logger().setSink(&events);
    const int port = folder.port();

    frame->OnSessionLock();
    // The first line gives the service state on entry, so it says TRUE here although the service
    // is stopped by the end of the call.
    EXPECT_EQ(events.messages(), (std::vector<std::string>{
                                   "DEBUG - SSL 服務模式 : TRUE",
                                   "DEBUG - 收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者",
                                   "DEBUG - 準備停止 sslServer 服務",
                                   "DEBUG - sslServer 服務已停止",
                               }));
    ASSERT_TRUE(eventually([&] { return !frame->service().running(); }));
    EXPECT_FALSE(test::acceptsConnections(port));

    // A second lock only logs.
    events.clear();
    frame->OnSessionLock();
    // FALSE on entry, and neither of the two stop lines follows.
    EXPECT_EQ(events.messages(), (std::vector<std::string>{
                                   "DEBUG - SSL 服務模式 : FALSE",
                                   "DEBUG - 收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者",
                               }));

    events.clear();
    frame->OnSessionUnlock();
    // The service comes back on the port it had before, so pages that use that port can reach it
    // again.
    EXPECT_EQ(events.messages(), (std::vector<std::string>{
                                   "DEBUG - SSL 服務模式 : FALSE",
                                   "DEBUG - 收到 OnSessionChange(WTS_SESSION_UNLOCK) 指令, 已經完成切換使用者",
                                   "DEBUG - 準備啟動 sslServer 服務",
                                   "DEBUG - https 服務已經啟動, port = (int)" + std::to_string(port),
                               }));
    EXPECT_TRUE(frame->service().running());
    EXPECT_TRUE(test::acceptsConnections(port));

    // An unlock while serving changes nothing.
    events.clear();
    frame->OnSessionUnlock();
    // TRUE on entry and no start lines: a service that is already running is not started twice.
    EXPECT_EQ(events.messages(), (std::vector<std::string>{
                                   "DEBUG - SSL 服務模式 : TRUE",
                                   "DEBUG - 收到 OnSessionChange(WTS_SESSION_UNLOCK) 指令, 已經完成切換使用者",
                               }));
}
