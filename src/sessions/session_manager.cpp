#include "sessions/session_manager.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/install_config.h"
#include "app/logger.h"
#include "common/numbers.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sessions/file_rules.h"
#include "sessions/session_methods.h"

namespace lumivane {
namespace {

constexpr std::u16string_view kBadDllName = u"無效的 DLL 檔名";
constexpr std::u16string_view kNoToken = u"沒有指定 DllToken, 無法執行";
constexpr std::u16string_view kTokenNotFound = u"沒有找到指定的 DllToken, 無法執行";
constexpr std::u16string_view kUnknownMethod = u"無效的 Function 名稱";
constexpr std::u16string_view kTooManySessions = u"開啟的服務子程序已達上限, 無法建立";
constexpr std::u16string_view kTooManyWaiting = u"服務子程序執行中, 等候執行的指令已達上限";

void sleepFor(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

ConsentPolicy consentPolicy(const InstallConfig* install) {
    if (!install) return {};
    return {install->allowedSites, install->unattendedConsent,
            std::chrono::milliseconds(int64_t{install->consentTimeoutSeconds} * 1000)};
}

}  // namespace

SessionManager::SessionManager(std::string programFolder, SettingsSource settings, ModuleEnvironment env,
                               ModuleKinds kinds, TickSource ticks, SiteList* sites)
    : programFolder_(std::move(programFolder)), settings_(std::move(settings)), env_(env), kinds_(kinds),
      ticks_(ticks ? ticks : tickCount), sleeper_(sleepFor), consent_(consentPolicy(env.install), sites, *env.log) {}

uint32_t SessionManager::now() const { return ticks_(); }

SessionLimits SessionManager::limits() const {
    if (!env_.install) return {};
    return {env_.install->maxSessionsPerOrigin, env_.install->maxSessions};
}

std::string SessionManager::refuseOverLimit(SessionLimit limit, const SessionLimits& limits) {
    char text[160];
    if (limit == SessionLimit::perOwner) {
        std::snprintf(text, sizeof text, "此來源開啟的服務子程序已達上限(%d), 不再建立", limits.perOwner);
    } else {
        std::snprintf(text, sizeof text, "開啟的服務子程序已達上限(%d), 不再建立", limits.total);
    }
    env_.log->logError(text);
    return FormatTextResult(-1, kTooManySessions);
}

std::string SessionManager::refuseWait(WaitLimit limit, int32_t token) {
    const WaitLimits& bounds = waits_.limits();
    char text[200];
    if (limit == WaitLimit::perSession) {
        std::snprintf(text, sizeof text, "此服務子程序等候執行的指令已達上限(%d), 不再受理, tokenId = %d",
                      bounds.perSession, token);
    } else if (limit == WaitLimit::perOwner) {
        std::snprintf(text, sizeof text, "此來源等候執行的指令已達上限(%d), 不再受理, tokenId = %d", bounds.perOwner,
                      token);
    } else {
        std::snprintf(text, sizeof text, "等候執行的指令已達上限(%d), 不再受理, tokenId = %d", bounds.total, token);
    }
    env_.log->logError(text);
    return FormatTextResult(-1, kTooManyWaiting);
}

SessionPtr SessionManager::findFor(int32_t token, const SessionOwner& owner) {
    SessionPtr session = table_.find(token);
    const bool bound = !env_.install || env_.install->bindSessionsToOrigin;
    if (session && bound && session->owner != owner) return nullptr;
    return session;
}

std::string SessionManager::tokenNotFound(const SessionOwner& owner) {
    const MissThrottle::Verdict verdict = misses_.recordMiss(owner, now());
    if (verdict.firstSlowed) env_.log->logError("同一來源找不到 DllToken 的次數過多, 之後的回應將延遲");
    if (verdict.delay.count() > 0) sleeper_(verdict.delay);
    return FormatTextResult(-1, kTokenNotFound);
}

bool SessionManager::knowsMethod(const std::string& tokenText, const SessionOwner& owner, std::string_view method) {
    const int32_t token = tokenText.empty() ? 0 : readDecimal(std::string_view(tokenText));
    const SessionPtr session = token == 0 ? nullptr : findFor(token, owner);
    return isKnownMethod(kinds_, session ? moduleKindById(kinds_, session->module->moduleId) : nullptr, method);
}

std::string SessionManager::OpenSession(const std::string& initDllValue, const SessionOwner& owner) {
    AppLogger& log = *env_.log;
    const ModuleKind* kind = initDllValue.empty() ? nullptr : findModuleKind(kinds_, initDllValue);
    if (!kind) return FormatTextResult(-1, kBadDllName);
    // A site that the user has not approved opens nothing; the question, when one is asked, waits
    // for the user with no lock held.
    if (const std::optional<std::u16string> refusal = consent_.admitSite(owner)) return FormatTextResult(-1, *refusal);
    log.logDebugText("即將載入dll元件類型", kind->name);
    // Checked before the files and the library, so that a refused InitDLL costs little; checked
    // again when the session is appended, for InitDLLs that run at the same time. An origin at its
    // own limit is refused only when all its sessions run commands: otherwise its least recently
    // used one makes room when the new one is appended (a page opens sessions at every load).
    const SessionLimits sessionLimits = limits();
    if (const SessionLimit limit = table_.limitReached(owner, sessionLimits); limit != SessionLimit::none) {
        return refuseOverLimit(limit, sessionLimits);
    }

    VerificationResult check{VerificationOutcome::passed, {}};
    if (verifier_) check = verifier_(programFolder_, kind->libraryFile);
    // The list loaded but its files did not match: the component signatures decided, and may
    // have passed.
    if (check.listedFilesFailed || check.outcome == VerificationOutcome::noLibraryFound ||
        check.outcome == VerificationOutcome::libraryFailed) {
        log.logError("(2)驗證所有 DLL 檔失敗");
    }
    switch (check.outcome) {
        case VerificationOutcome::listNotLoaded:
            log.logError("(1)載入 Lumivane.ini 失敗");
            return FormatTextResult(-1, u"驗證 DLL 檔失敗(1)");
        case VerificationOutcome::noLibraryFound:
            return FormatTextResult(-1, u"驗證 DLL 檔失敗(2)");
        case VerificationOutcome::libraryFailed:
            log.logError("(3)驗證所有 DLL 檔失敗");
            log.logError(check.failedPath);
            return FormatTextResult(-1, u"驗證 DLL 檔失敗(3)");
        case VerificationOutcome::passed:
            break;
    }
    log.logDebug("驗證所有 DLL 檔 : 成功");

    auto session = std::make_shared<ComponentSession>();
    session->owner = owner;
    session->module = kind->create(env_, owner);
    session->module->lastUseTick = now();
    if (kind->load) {
        std::string error;
        errno = 0;
        // Loading runs the library's own start-up code: a component call like the others.
        const CallsInProgress::Entry loading(running_, RunningCommand{std::string(kind->name), "InitDLL", 0});
        const std::string libraryPath = joinPath(programFolder_, kind->libraryFile);
        const SealedCopyPtr checked = check.checkedCopy(libraryPath);
        bool ok = false;
        if (verifier_ && !checked) {
            // Only what the verification read is loaded: a library that was not there to be read
            // then is never loaded from its path now, whatever has appeared there since.
            errno = ENOENT;
            error = libraryPath + (fileExists(libraryPath) ? ": not there when the component files were verified"
                                                           : ": no such file");
        } else {
            ok = kind->load(*session->module, programFolder_, kind->libraryFile, checked, error) == 1 &&
                 session->module->ready(componentTimeout_) == 1;
        }
        const int systemError = errno;
        if (!ok) {
            log.logDebugDword(kind->loadFailedLog, static_cast<uint32_t>(systemError));
            if (!error.empty()) log.logError(error);
            return FormatTextResult(-1, utf8ToUtf16(kind->loadFailedAnswer));
        }
        log.logDebugInt(kind->createdLog, 1);
    } else {
        log.logDebugInt(kind->createdLog, 0);
    }

    SessionLimit limit = SessionLimit::none;
    EvictedSession evicted;
    const int32_t token = table_.appendWithin(session, sessionLimits, now(), limit, evicted);
    if (limit != SessionLimit::none) return refuseOverLimit(limit, sessionLimits);
    if (evicted.session) endToMakeRoom(evicted, sessionLimits);
    log.logDebugInt("建立 Lumivane 服務子程序, tokenId", token);
    return FormatTokenResult(token);
}

std::string SessionManager::RunSessionCommand(const std::string& tokenText, const ComponentCommand& command,
                                              const SessionOwner& owner) {
    const int32_t token = tokenText.empty() ? 0 : readDecimal(std::string_view(tokenText));
    if (token == 0) return FormatTextResult(-1, kNoToken);
    // Another owner's session is answered exactly as a token that names nothing.
    const SessionPtr session = findFor(token, owner);
    if (!session) return tokenNotFound(owner);
    // The user has since forgotten or denied the site: its sessions serve it no more.
    if (!consent_.siteStillApproved(owner)) {
        env_.log->logErrorText("拒絕執行指令: 使用者不允許此網站", owner.origin());
        return FormatTextResult(-1, ConsentGate::kSiteDenied);
    }

    // Every command reads the settings afresh; reading them before the session is taken keeps
    // the file read out of the section that the session's commands queue for.
    CSettingFile settings;
    settings.load(settings_);
    // The row is found once: the kind of a session's module never changes.
    const MethodRow* row = findRow(*session, command);
    if (const auto wait = guessDelay(row, owner); wait.count() > 0) sleeper_(wait);
    {
        // A session whose command runs takes only a few requests more into its queue (and an
        // origin, and all origins, only a few in all): a component call that never returns would
        // otherwise gather waiting requests until no worker of the service is left.
        std::unique_lock lock(session->commandMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            const CommandWaits::Place place(waits_, token, owner);
            if (place.limit() != WaitLimit::none) return refuseWait(place.limit(), token);
            lock.lock();
        }
        if (!session->ended) {
            const ModuleKind* kind = moduleKindById(kinds_, session->module->moduleId);
            const CallsInProgress::Entry running(
                running_, RunningCommand{kind ? std::string(kind->name) : std::string(),
                                         utf16ToUtf8(command.method()), session->token});
            return runMethod(*session, command, row, settings, owner);
        }
    }
    // Ended while this command waited: the wait of a miss is served without the session's lock.
    return tokenNotFound(owner);
}

// The frame that every method table shares: server authentication, the log line, the common
// methods, then the kind's own table.
std::string SessionManager::runMethod(ComponentSession& session, const ComponentCommand& command, const MethodRow* row,
                                      const CSettingFile& settings, const SessionOwner& owner) {
    ComponentModule& module = *session.module;
    const ModuleKind* kind = moduleKindById(kinds_, module.moduleId);
    MethodContext context{settings, *env_.log, env_};
    SessionCall call{session, kind};
    if (auto answer = runMethodRow(serverAuthMethods(), call, command, context)) return answer->text;

    env_.log->logDebugText("執行 Function", utf16ToUtf8(command.method()));
    if (!row) return FormatTextResult(-1, kUnknownMethod);
    if (auto refused = refusePaths(*row, command)) return refused->text;
    // Operations on the user's keys and files go on only with the user's confirmation.
    if (const std::optional<std::string> refusal = consent_.confirmOperations(session, kind, *row, command)) {
        env_.log->logError(*refusal);
        return refusedAnswer(row->shape.result).text;
    }
    const MethodAnswer answer = row->run(module, command, context);
    consent_.noteAnswer(session, kind, *row, answer.text);
    countGuess(*row, owner, answer);
    if (answer.refreshLastUse) module.lastUseTick = now();
    return answer.text;
}

const MethodRow* SessionManager::findRow(const ComponentSession& session, const ComponentCommand& command) const {
    if (const MethodRow* row = findMethodRow(commonMethods(), command.method())) return row;
    const ModuleKind* kind = moduleKindById(kinds_, session.module->moduleId);
    return kind && kind->methods ? findMethodRow(kind->methods(), command.method()) : nullptr;
}

std::optional<MethodAnswer> SessionManager::refusePaths(const MethodRow& row, const ComponentCommand& command) {
    if (!row.effects.touchesFiles()) return std::nullopt;
    const ProtectedPlaces places =
        ProtectedPlaces::ofAgent(programFolder_, env_.install ? env_.install->keyFolder : std::string(),
                                 env_.install ? env_.install->dataFolder : std::string());
    const std::optional<PathRefusal> refusal = checkRowPaths(row.effects, command, places);
    if (!refusal) return std::nullopt;
    // The log names the method and the rule, never the path: the answer is the same for every
    // refused path, whatever is on disk there.
    env_.log->logError("拒絕執行 " + std::string(utf16ToUtf8(row.name)) + ": Param" + std::to_string(refusal->param) +
                       " " + std::string(pathRuleText(refusal->rule)));
    return refusedAnswer(row.shape.result);
}

std::chrono::milliseconds SessionManager::guessDelay(const MethodRow* row, const SessionOwner& owner) {
    if (!row || row->effects.secretCheck == SecretCheck::none) return std::chrono::milliseconds{0};
    return guesses_.delayFor(owner, now());
}

namespace {

bool checkFailed(SecretCheck check, const MethodAnswer& answer) {
    const std::string_view value = answerValue(answer.text);
    return check == SecretCheck::failsWhenEmpty ? value.empty() : value != "0";
}

}  // namespace

void SessionManager::countGuess(const MethodRow& row, const SessionOwner& owner, const MethodAnswer& answer) {
    if (row.effects.secretCheck == SecretCheck::none) return;
    if (!checkFailed(row.effects.secretCheck, answer)) {
        guesses_.recordSuccess(owner);
        return;
    }
    const GuessThrottle::Verdict verdict = guesses_.recordFailure(owner, now());
    if (!verdict.escalated) return;
    char text[160];
    std::snprintf(text, sizeof text, "同一來源的 PIN 或密碼檢查已連續失敗 %u 次, 之後每次檢查延遲 %lld ms", verdict.failures,
                  static_cast<long long>(verdict.delay.count()));
    env_.log->logError(text);
}

void SessionManager::expireIdleSessions() {
    AppLogger& log = *env_.log;
    const std::vector<SessionPtr> slots = table_.snapshot();
    if (slots.empty()) return;
    for (size_t i = slots.size(); i-- > 0;) {
        const SessionPtr& session = slots[i];
        if (!session) {
            log.logDebug("判斷子程式早已結束");
            table_.removeEmptySlot(i);
            continue;
        }
        if (!session->module) continue;
        ComponentModule& module = *session->module;
        const ModuleKind* kind = moduleKindById(kinds_, module.moduleId);
        if (kind && !kind->expiryLog.empty()) log.logDebug(kind->expiryLog);

        // A session whose command is running is in use, hence not idle: it is never ended here.
        std::unique_lock busy(session->commandMutex, std::try_to_lock);
        if (busy.owns_lock() && session->ended) continue;  // made room for a newer session meanwhile
        const uint32_t idle = busy.owns_lock() ? now() - module.lastUseTick.load() : 0;
        const bool expired =
            module.timeoutMinutes > 0 && idle > static_cast<uint32_t>(module.timeoutMinutes) * 60000u;
        log.logDebugInt("子程式的 tokenId", session->token);
        log.logDebugInt("子程式的逾時設定(分鐘)", module.timeoutMinutes);
        log.logDebugInt("子程式的停用時間(秒)", static_cast<int32_t>(idle / 1000));
        if (!expired) {
            log.logDebug("判斷這個子程式尚未逾期");
            continue;
        }
        log.logDebug("判斷這個子程式已經逾期, 元件強制進行結束");
        forceLogout(module, kind);
        CSettingFile settings;
        settings.load(settings_);
        char text[100];
        std::snprintf(text, sizeof text, "%s(%d) 服務子程式已逾時, 結束服務", settings.installDir.c_str(),
                      session->token);
        log.logDebug(text);
        session->ended = true;
        table_.empty(session);
    }
    log.logDebugInt("執行中子程式數量", static_cast<int32_t>(table_.slotCount()));
}

void SessionManager::endToMakeRoom(EvictedSession& evicted, const SessionLimits& limits) {
    char text[200];
    std::snprintf(text, sizeof text, "此來源開啟的服務子程序已達上限(%d), 結束其最久未使用的服務子程序, tokenId",
                  limits.perOwner);
    env_.log->logDebugInt(text, evicted.session->token);
    ComponentModule& module = *evicted.session->module;
    forceLogout(module, moduleKindById(kinds_, module.moduleId));
    evicted.commandLock.unlock();
}

void SessionManager::forceLogout(ComponentModule& module, const ModuleKind* kind) {
    if (!kind || !kind->forceLogout) return;
    const bool loaded = module.loaded == 1;
    if (loaded) kind->forceLogout(module);
    env_.log->logDebugInt("強制 Logout()", loaded ? 0 : -1);
}

void SessionManager::endAllSessions() {
    AppLogger& log = *env_.log;
    const std::vector<SessionPtr> slots = table_.snapshot();
    for (const SessionPtr& session : slots) {
        if (!session || !session->module) continue;
        std::lock_guard wait(session->commandMutex);  // a running command finishes first
        ComponentModule& module = *session->module;
        const ModuleKind* kind = moduleKindById(kinds_, module.moduleId);
        if (kind && !kind->shutdownLog.empty()) log.logDebugInt(kind->shutdownLog, session->token);
        forceLogout(module, kind);
        session->ended = true;
        table_.empty(session);
    }
    const size_t count = table_.clear();
    if (count > 0) log.logDebugInt("所有子程式已經全部結束, 數量", static_cast<int32_t>(count));
}

}  // namespace lumivane
