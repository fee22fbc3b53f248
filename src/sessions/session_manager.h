// Opening component sessions (InitDLL), running commands on them (DLLToken), ending them when
// idle or at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "sessions/module_kinds.h"
#include "sessions/session_table.h"
#include "shell/settings.h"
#include "trust/verification.h"

namespace lumivane {

class AppLogger;

class SessionManager {
public:
    using Verifier = std::function<VerificationResult(const std::string& programFolder)>;
    using TickSource = uint32_t (*)();

    SessionManager(std::string programFolder, SettingsSource settings, ModuleEnvironment env,
                   TickSource ticks = nullptr);

    // The component file check run before every InitDLL; never run twice at once.
    void setVerifier(Verifier verifier) { verifier_ = std::move(verifier); }
    // The idle time-out, in minutes, that new sessions of the library kinds take.
    void setComponentTimeout(int32_t minutes) { componentTimeout_ = minutes; }

    std::string OpenSession(const std::string& initDllValue);
    std::string RunSessionCommand(const std::string& tokenText, const ComponentCommand& command);

    // The idle-expiry pass of the timer.
    void expireIdleSessions();
    // Ends every session, as the agent does when it stops.
    void endAllSessions();

    SessionTable& table() { return table_; }

private:
    std::string answerServerAuth(ComponentSession& session, const ComponentCommand& command,
                                 const std::string& serverAuthCode, bool& handled);
    std::string runMethod(ComponentSession& session, const ComponentCommand& command, const CSettingFile& settings);
    // For a kind that logs its sessions out when they are ended (PKCS11): the logout, if the
    // module is loaded, and its log line.
    void forceLogout(ComponentModule& module, const ModuleKind* kind);
    uint32_t now() const;

    std::string programFolder_;
    SettingsSource settings_;
    ModuleEnvironment env_;
    TickSource ticks_;
    Verifier verifier_;
    std::mutex verifyMutex_;
    // Set by the main thread after the service has started: requests may already read it.
    std::atomic<int32_t> componentTimeout_{600};
    SessionTable table_;
};

}  // namespace lumivane
