// Opening component sessions (InitDLL), running commands on them (DLLToken), ending them when
// idle or at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/settings.h"
#include "sessions/command_queue.h"
#include "sessions/consent_gate.h"
#include "sessions/guess_throttle.h"
#include "sessions/miss_throttle.h"
#include "sessions/module_kinds.h"
#include "sessions/session_owner.h"
#include "sessions/session_table.h"
#include "trust/verification.h"

namespace lumivane {

class AppLogger;

class SessionManager {
public:
    // Given the program folder and the library file that the InitDLL is to load (empty for a kind
    // without one); a passing result hands over its checked copy.
    using Verifier = std::function<VerificationResult(const std::string& programFolder, std::string_view libraryFile)>;
    using TickSource = uint32_t (*)();
    using Sleeper = void (*)(std::chrono::milliseconds);

    // `kinds`: the module kinds that InitDLL opens, kept by the caller for the manager's life.
    // `sites`: the user's remembered answers about sites (null: none are kept), kept by the caller.
    SessionManager(std::string programFolder, SettingsSource settings, ModuleEnvironment env, ModuleKinds kinds,
                   TickSource ticks = nullptr, SiteList* sites = nullptr);

    // The component file check run before every InitDLL; InitDLLs run it side by side.
    void setVerifier(Verifier verifier) { verifier_ = std::move(verifier); }
    // The idle time-out, in minutes, that new sessions of the library kinds take.
    void setComponentTimeout(int32_t minutes) { componentTimeout_ = minutes; }

    // How a slowed lookup waits (tests and fuzzing replace the real wait).
    void setSleeper(Sleeper sleeper) { sleeper_ = sleeper; }

    // `owner` is the page that sends the request. A session is opened for its owner, and a
    // command from anyone else finds no session (unless install.ini turns the binding off).
    std::string OpenSession(const std::string& initDllValue, const SessionOwner& owner = {});
    std::string RunSessionCommand(const std::string& tokenText, const ComponentCommand& command,
                                  const SessionOwner& owner = {});

    // Whether `method` (UTF-8) is a method of the session that `owner` reaches with the token: of
    // its kind's table, a common or a server-authentication method. Without such a session:
    // whether any kind has it. Nothing is run, logged or counted.
    bool knowsMethod(const std::string& tokenText, const SessionOwner& owner, std::string_view method);

    // The idle-expiry pass of the timer.
    void expireIdleSessions();
    // Ends every session, as the agent does when it stops.
    void endAllSessions();

    // The component calls running now (the agent's stop names those it does not wait for).
    std::vector<RunningCommand> runningCommands() const { return running_.list(); }

    SessionTable& table() { return table_; }
    // The site approvals and the confirmations of operations (a desktop shell sets its prompt).
    ConsentGate& consent() { return consent_; }
    ModuleKinds kinds() const { return kinds_; }

private:
    // `row`: the command's row in the common or the kind's table (findRow), or null.
    std::string runMethod(ComponentSession& session, const ComponentCommand& command, const MethodRow* row,
                          const CSettingFile& settings, const SessionOwner& owner);
    // The row of the session's kind (or a common one) named by the command's method, or null.
    const MethodRow* findRow(const ComponentSession& session, const ComponentCommand& command) const;
    // What the agent holds every row to before its component is called: the paths it names
    // (refused: the row's failed answer, and the log says why), and the wait of an owner that
    // keeps failing the PIN and password checks, which the caller serves with no lock held.
    std::optional<MethodAnswer> refusePaths(const MethodRow& row, const ComponentCommand& command);
    std::chrono::milliseconds guessDelay(const MethodRow* row, const SessionOwner& owner);
    void countGuess(const MethodRow& row, const SessionOwner& owner, const MethodAnswer& answer);
    // For a kind that logs its sessions out when they are ended (PKCS11): the logout, if the
    // module is loaded, and its log line.
    void forceLogout(ComponentModule& module, const ModuleKind* kind);
    uint32_t now() const;
    // The session of the token that `owner` may use, or null.
    SessionPtr findFor(int32_t token, const SessionOwner& owner);
    // The answer of a token that names no session of the owner's, after the owner's wait.
    std::string tokenNotFound(const SessionOwner& owner);
    // Finishes ending a session that made room for a new one of its owner, and logs it; the
    // table has already taken it out and marked it ended.
    void endToMakeRoom(EvictedSession& evicted, const SessionLimits& limits);
    // Logs which limit a refused InitDLL met and answers the refusal.
    std::string refuseOverLimit(SessionLimit limit, const SessionLimits& limits);
    SessionLimits limits() const;
    // Logs which limit a request that would wait for a busy session met, and answers the refusal.
    std::string refuseWait(WaitLimit limit, int32_t token);

    std::string programFolder_;
    SettingsSource settings_;
    ModuleEnvironment env_;
    ModuleKinds kinds_;
    TickSource ticks_;
    Sleeper sleeper_;
    Verifier verifier_;
    // Set by the main thread after the service has started: requests may already read it.
    std::atomic<int32_t> componentTimeout_{600};
    SessionTable table_;
    MissThrottle misses_;
    CommandWaits waits_;
    CallsInProgress running_;
    GuessThrottle guesses_;
    ConsentGate consent_;
};

}  // namespace lumivane
