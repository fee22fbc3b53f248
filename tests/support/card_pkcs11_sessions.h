// Sessions of the PKCS11, ATM and CARD kinds opened in-process on the fixture libraries (or on
// their variant that lacks some exports), with a settable tick count, a recorded log and the
// fixture's call log; and the check of one MethodCase against them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/install_config.h"
#include "app/logger.h"
#include "common/text.h"
#include "sessions/session_manager.h"
#include "support/agent_process.h"
#include "support/card_pkcs11_cases.h"
#include "support/commands.h"
#include "support/core_fixture.h"
#include "support/scoped_environment.h"

namespace lumivane::test {

// The session layer's tick count, set by the tests.
inline std::atomic<uint32_t>& sessionTicks = fakeTicks;
inline uint32_t sessionTickCount() { return fakeTickCount(); }

class FixtureSessions {
public:
    static constexpr const char* kSymCryptText = "Sym8Txt#";
    static constexpr const char* kServerAuthCode = "CODE1234-0000-1111-2222";

    // `libraryFolder`: LUMIVANE_FIXTURE_DIR or LUMIVANE_MISSING_FIXTURE_DIR.
    explicit FixtureSessions(const std::string& libraryFolder) {
        for (const char* file : {"VESKPkcs11ATL.dll", "VESKATM.dll", "VESKCARD.dll"}) {
            runProgram({"cp", libraryFolder + "/" + file, folder.path() + "/" + file});
        }
        std::ofstream(folder.path() + "/install.ini")
            << "[Install]\ndefaultPin=3a5c7e9b1d2f4860\nsymCryptText=" << kSymCryptText << "\n";
        install = loadInstallConfig(folder.path());
        log.setSink(&sink);
        sessions.consent().setPrompt(std::make_shared<AllowingPrompt>());
        environment.set("LUMIVANE_FIXTURE_LOG", callLog());
        for (const auto& [name, value] : fixtureAnswers()) environment.set(name, value);
    }
    FixtureSessions(const FixtureSessions&) = delete;
    FixtureSessions& operator=(const FixtureSessions&) = delete;

    // A session of `kind`; its token, or -1 when InitDLL did not answer one.
    int32_t open(const std::string& kind) {
        return tokenOf(sessions.OpenSession(kind));
    }

    std::string run(int32_t token, const std::string& method, const std::vector<std::string>& params = {}) {
        return sessions.RunSessionCommand(std::to_string(token), componentCommand(method, params));
    }

    ComponentModule& module(int32_t token) { return *sessions.table().find(token)->module; }

    std::string callLog() const { return folder.path() + "/calls.log"; }
    // The calls logged since the last time, and a fresh log.
    std::vector<std::string> takeCalls() { return takeLines(callLog()); }

    TempFolder folder;
    InstallConfig install;
    AppLogger log;
    RecordingSink sink;
    SessionManager sessions{folder.path(), SettingsSource{folder.path() + "/setting.ini", "", kServerAuthCode},
                            ModuleEnvironment{&install, &log}, moduleKinds(), sessionTickCount};
    // What the fixture libraries read at every call; put back first when the sessions go.
    ScopedEnvironment environment;
};

// Runs the case on the session and checks the answer, the calls and the last-use tick.
inline void checkCase(FixtureSessions& f, int32_t token, const MethodCase& c) {
    SCOPED_TRACE(describe(c));
    constexpr uint32_t kBefore = 1;
    constexpr uint32_t kNow = 424242;
    f.takeCalls();
    f.module(token).lastUseTick = kBefore;
    sessionTicks = kNow;
    EXPECT_EQ(f.run(token, c.method, c.params), c.answer);
    EXPECT_EQ(f.takeCalls(), expectedCalls(c, FixtureSessions::kSymCryptText));
    EXPECT_EQ(f.module(token).lastUseTick.load(), c.refreshes ? kNow : kBefore);
}

}  // namespace lumivane::test
