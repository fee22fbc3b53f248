/*
 * Decides whether a web site may open sessions and whether a session's command may touch the
 * user's files and keys. A site passes through admitSite, which looks for a known standing and
 * otherwise asks the user once, however many requests wait. A command passes through
 * confirmOperations before it runs, and its answer goes to noteAnswer, which may spare later
 * signature questions. One mutex guards the prompt, the open questions and the answers of this
 * run; it is never held while a prompt waits for the user. Requests without an origin are not
 * asked about.
 */
#include "sessions/consent_gate.h"

#include <algorithm>

#include "app/logger.h"
#include "common/text.h"
#include "platform/files.h"
#include "sessions/answers.h"
#include "sessions/file_rules.h"
#include "sessions/module_kinds.h"
#include "sessions/session_table.h"

namespace lumivane {
namespace {

// Counted in bytes before the "..." is added, so a shortened text can take 203.
constexpr size_t kShownBytes = 200;

// The enum value is the bit number: readsFile gives 1 and signsOrDecrypts, whose value is 4, gives
// 16. Reordering the enum is harmless only while these bits live no longer than a run.
uint16_t bit(Operation operation) { return static_cast<uint16_t>(1u << static_cast<unsigned>(operation)); }

// At most `limit` bytes of UTF-8 `text`, cut before a character, with "..." when shortened.
std::string shortened(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back over UTF-8 continuation bytes. With three-byte characters and a limit of 200,
    // bytes 200 and 199 are continuations and 198 starts a character, so 198 bytes stay.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
}

std::string paramText(const ComponentCommand& command, unsigned n) { return utf16ToUtf8(command.param(n)); }

// The ParamN of a file mark that names the file: the last one given (a row that writes Param4,
// or Param1 when Param4 is empty, writes the file the later one names).
unsigned namingParam(uint16_t mark, const ComponentCommand& command) {
    // For a mark of Param1 and Param4, a filled Param4 gives 4 and an empty one gives 1. When all
    // marked parameters are empty the first marked one stays chosen; 0 means that the mark names
    // none.
    unsigned chosen = 0;
    for (unsigned n = 1; n <= 9; ++n) {
        if ((mark & fileParam(n)) && (chosen == 0 || !command.param(n).empty())) chosen = n;
    }
    return chosen;
}

// What the question about `operation` names: the path of a file operation, else the row's
// first parameter (the text signed, the certificate chosen) unless the row's parameters are
// secret.
std::string detailOf(Operation operation, const MethodRow& row, const ComponentCommand& command, unsigned fileN) {
    if (fileN != 0) {
        const std::u16string& param = command.param(fileN);
        // A parameter that yields no path leaves the detail empty; the question is still asked.
        const std::optional<std::string> path =
            pathOfParam(operation == Operation::writesIntoFolder ? folderArgument(param) : param);
        return shortened(path.value_or(std::string()), kShownBytes);
    }
    // This must come before Param1 is read, or a secret could appear in the dialog.
    if (hidesParams(row.secret) || operation == Operation::exportsKey) return {};
    const bool takesParam1 = std::any_of(row.shape.params.begin(), row.shape.params.end(),
                                         [](const ParamUse& use) { return use.position == 1; });
    return takesParam1 ? shortened(paramText(command, 1), kShownBytes) : std::string();
}

std::string answerText(ConsentAnswer answer) {
    switch (answer) {
        case ConsentAnswer::allow: return "允許";
        case ConsentAnswer::deny: return "使用者拒絕";
        case ConsentAnswer::timedOut: return "等候使用者回覆逾時";
        case ConsentAnswer::noDesktop: return "沒有桌面可詢問使用者";
    }
    return {};
}

}  // namespace

// The order here is the order of the questions. replacesFile never comes from this list, because
// it depends on whether the target exists; confirmOperations puts it in place of writesFile.
std::vector<Operation> rowOperations(const Effects& effects) {
    std::vector<Operation> operations;
    if (effects.reads) operations.push_back(Operation::readsFile);
    if (effects.writes) operations.push_back(Operation::writesFile);
    if (effects.writesInto) operations.push_back(Operation::writesIntoFolder);
    if (has(effects.keys, KeyUse::signsOrDecrypts)) operations.push_back(Operation::signsOrDecrypts);
    if (has(effects.keys, KeyUse::exportsKey)) operations.push_back(Operation::exportsKey);
    // Deleting covers changing the store, so a row marked with both leads to one question.
    if (has(effects.keys, KeyUse::deletes)) {
        operations.push_back(Operation::deletes);
    } else if (has(effects.keys, KeyUse::changesStore)) {
        operations.push_back(Operation::changesStore);
    }
    return operations;
}

// For the operations that give true, an earlier consent in the session does not count. The switch
// has no default, so that a compiler can warn when a new operation is not placed here.
bool askedEveryTime(Operation operation) {
    switch (operation) {
        case Operation::writesFile:
        case Operation::replacesFile:
        case Operation::writesIntoFolder:
        case Operation::exportsKey:
        case Operation::deletes: return true;
        case Operation::readsFile:
        case Operation::signsOrDecrypts:
        case Operation::changesStore: break;
    }
    return false;
}

// The headless prompt answers until setPrompt is called. It is built from `policy_` because
// `policy` has been moved from by then, so the class must declare `policy_` before `prompt_`.
// `sites` may be null, and then no answer outlasts the run.
ConsentGate::ConsentGate(ConsentPolicy policy, SiteList* sites, AppLogger& log)
    : policy_(std::move(policy)),
      sites_(sites),
      log_(log),
      prompt_(std::make_shared<HeadlessConsent>(policy_.unattendedAllow)) {
    // "null" stands for every file and sandboxed page: no installation approves it.
    std::erase_if(policy_.allowedSites, [](const std::string& origin) { return !isWellFormedOrigin(origin); });
}

void ConsentGate::setPrompt(std::shared_ptr<ConsentPrompt> prompt) {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(prompt);
}

// The caller gets its own share of the prompt, which keeps it alive through a long question even
// when setPrompt or close replaces it meanwhile.
std::shared_ptr<ConsentPrompt> ConsentGate::prompt() {
    std::lock_guard lock(mutex_);
    return prompt_;
}

void ConsentGate::close() {
    std::shared_ptr<ConsentPrompt> open;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        open = prompt_;
        // Later confirmations get noDesktop at once, even where the policy allows unattended
        // operations.
        prompt_ = std::make_shared<HeadlessConsent>(false);
    }
    // Called without the mutex, since an asker whose question ends here needs it to record the
    // answer.
    open->close();
    answered_.notify_all();
}

// The first source that knows the origin wins: the installation's list, then this run's answers,
// then the kept list. A site allowed by the installation therefore stays allowed even if the
// user's list denies it.
SiteStanding ConsentGate::standingOf(const std::string& origin) {
    if (std::find(policy_.allowedSites.begin(), policy_.allowedSites.end(), origin) != policy_.allowedSites.end()) {
        return SiteStanding::allowed;
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto found = thisRun_.find(origin); found != thisRun_.end()) return found->second;
    }
    return sites_ && isWellFormedOrigin(origin) ? sites_->standing(origin) : SiteStanding::unknown;
}

// Never asks: a site whose standing is unknown, for instance after forget, counts as not approved.
bool ConsentGate::siteStillApproved(const SessionOwner& owner) {
    return !owner.hasOrigin() || standingOf(owner.origin()) == SiteStanding::allowed;
}

// An empty result admits the site; otherwise the text is the refusal for the caller.
std::optional<std::u16string> ConsentGate::admitSite(const SessionOwner& owner) {
    if (!owner.hasOrigin()) return std::nullopt;
    const std::string& origin = owner.origin();
    if (origin != "null" && !isWellFormedOrigin(origin)) {
        log_.logErrorText("拒絕開啟服務子程序: 來源不是有效的網站", origin);
        return std::u16string(kSiteDenied);
    }
    switch (standingOf(origin)) {
        case SiteStanding::allowed: return std::nullopt;
        case SiteStanding::denied:
            log_.logErrorText("拒絕開啟服務子程序: 使用者不允許此網站", origin);
            return std::u16string(kSiteDenied);
        case SiteStanding::unknown: break;
    }
    const std::optional<SiteDecision> decision = askOnce(origin);
    if (!decision) {
        log_.logErrorText("拒絕開啟服務子程序: 等候使用者回覆的網站已達上限", origin);
        return std::u16string(kSitesBusy);
    }
    return settle(origin, *decision);
}

// One question per origin at a time: whoever comes while it is open waits for the same answer.
std::optional<SiteDecision> ConsentGate::askOnce(const std::string& origin) {
    std::unique_lock lock(mutex_);
    if (closed_) return SiteDecision{ConsentAnswer::deny, false};
    if (const auto open = pending_.find(origin); open != pending_.end()) {
        Pending& pending = open->second;
        // The count keeps the entry alive while this thread sleeps: whoever brings it to 0 after
        // the decision erases it.
        ++pending.waiting;
        answered_.wait(lock, [&] { return pending.decision.has_value() || closed_; });
        const SiteDecision decision = pending.decision.value_or(SiteDecision{ConsentAnswer::deny, false});
        // If close() woke the waiters before the decision, the entry is left for the asker, which
        // still has to finish with it.
        if (--pending.waiting == 0 && pending.decision) pending_.erase(origin);
        // The asker has recorded the answer already; the waiters only report it.
        return SiteDecision{decision.answer, false};
    }
    // The bound is on origins with an open question; further requests of the same origin join
    // above and do not count.
    if (pending_.size() >= kMaxPendingSites) return std::nullopt;
    // Creates the entry before the mutex is released, so that the next request of this origin
    // finds it and waits.
    pending_[origin];
    std::shared_ptr<ConsentPrompt> asker = prompt_;
    lock.unlock();
    log_.logDebugText("詢問使用者是否允許此網站使用本機的安控元件", origin);
    SiteDecision decision = asker->askSite({origin, origin != "null"}, policy_.timeout);
    // Whatever the prompt returned, consent for "null" must not reach the kept list, as unrelated
    // pages share that origin.
    if (origin == "null") decision.remember = false;
    lock.lock();
    Pending& pending = pending_[origin];
    // Recorded before the waiters wake, so that none of them asks again.
    if (decision.answer == ConsentAnswer::allow || decision.answer == ConsentAnswer::deny) {
        const SiteStanding standing =
            decision.answer == ConsentAnswer::allow ? SiteStanding::allowed : SiteStanding::denied;
        // The answer holds for this run if it is not to be remembered, there is no list, or the
        // list does not take it. A time-out or a missing desktop records nothing, so a later
        // request asks again.
        if (!decision.remember || !sites_ || !sites_->set(origin, standing)) thisRun_[origin] = standing;
    }
    pending.decision = decision;
    // With waiters left, the last of them erases the entry instead.
    if (pending.waiting == 0) pending_.erase(origin);
    lock.unlock();
    answered_.notify_all();
    return decision;
}

std::optional<std::u16string> ConsentGate::settle(const std::string& origin, const SiteDecision& decision) {
    switch (decision.answer) {
        case ConsentAnswer::allow:
            log_.logDebugText(decision.remember ? "使用者允許此網站, 並記住此回答" : "使用者允許此網站", origin);
            return std::nullopt;
        case ConsentAnswer::deny:
            log_.logErrorText("拒絕開啟服務子程序: 使用者不允許此網站", origin);
            return std::u16string(kSiteDenied);
        case ConsentAnswer::timedOut:
            log_.logErrorText("拒絕開啟服務子程序: 等候使用者允許此網站逾時", origin);
            return std::u16string(kSiteTimedOut);
        case ConsentAnswer::noDesktop:
            log_.logErrorText("拒絕開啟服務子程序: 沒有桌面可詢問使用者, 此網站未經允許", origin);
            return std::u16string(kSiteNoDesktop);
    }
    // Reached only by a value outside the enum, which is refused.
    return std::u16string(kSiteDenied);
}

// An empty result lets the command go on. Each operation of the row is asked about in turn, and
// the first refusal ends the command; consents given before it stay with the session.
std::optional<std::string> ConsentGate::confirmOperations(ComponentSession& session, const ModuleKind* kind,
                                                          const MethodRow& row, const ComponentCommand& command) {
    if (!session.owner.hasOrigin()) return std::nullopt;
    const std::string method = utf16ToUtf8(row.name);
    for (Operation operation : rowOperations(row.effects)) {
        const bool keyUse = operation == Operation::signsOrDecrypts || operation == Operation::exportsKey ||
                            operation == Operation::changesStore || operation == Operation::deletes;
        // Only the key questions fall away for such a kind; its file operations are still asked
        // about.
        if (keyUse && kind && kind->keysBelongToOrigin) continue;
        if (operation == Operation::signsOrDecrypts && kind && kind->loginConfirmsSignatures && session.loggedIn) continue;
        unsigned fileN = 0;
        if (operation == Operation::readsFile) fileN = namingParam(row.effects.reads, command);
        if (operation == Operation::writesIntoFolder) fileN = namingParam(row.effects.writesInto, command);
        if (operation == Operation::writesFile) {
            fileN = namingParam(row.effects.writes, command);
            const std::optional<std::string> path = pathOfParam(command.param(fileN));
            // `operation` is the loop's own copy, so this changes only the current question: the
            // user is told that an existing file will be replaced.
            if (path && !path->empty() && fileExists(*path)) operation = Operation::replacesFile;
        }
        if (!askedEveryTime(operation) && (session.confirmed & bit(operation))) continue;
        OperationQuestion question{session.owner.origin(), kind ? std::string(kind->name) : std::string(), method,
                                   operation, detailOf(operation, row, command, fileN)};
        // The prompt is fetched anew for each question, so one replaced between two questions
        // takes effect at the next.
        const ConsentAnswer answer = prompt()->confirm(question, policy_.timeout);
        if (answer != ConsentAnswer::allow) return "拒絕執行 " + method + ": " + answerText(answer);
        if (!askedEveryTime(operation)) session.confirmed |= bit(operation);
    }
    return std::nullopt;
}

// Has to be called with the answer of a finished command. An answer such as "||0||0||" has the
// value "0" and marks the session as logged in, after which confirmOperations skips its signature
// questions; a value of "5" leaves the mark as it was.
void ConsentGate::noteAnswer(ComponentSession& session, const ModuleKind* kind, const MethodRow& row,
                             std::string_view answer) {
    if (!row.effects.logsIn || !kind || !kind->loginConfirmsSignatures) return;
    if (answerValue(answer) == "0") session.loggedIn = true;
}

// An origin known to several sources appears once for each, so the list shows where a standing
// comes from.
std::vector<SiteRecord> ConsentGate::sites() {
    std::vector<SiteRecord> records;
    for (const std::string& origin : policy_.allowedSites) {
        records.push_back({origin, SiteStanding::allowed, SiteSource::installation});
    }
    if (sites_) {
        for (const SiteEntry& entry : sites_->entries()) records.push_back({entry.origin, entry.standing, SiteSource::user});
    }
    std::lock_guard lock(mutex_);
    for (const auto& [origin, standing] : thisRun_) records.push_back({origin, standing, SiteSource::thisRun});
    return records;
}

// Clears this run's answer and the kept one. An approval by the installation is not touched, so
// such a site remains allowed.
bool ConsentGate::forget(const std::string& origin) {
    bool forgotten = false;
    {
        std::lock_guard lock(mutex_);
        forgotten = thisRun_.erase(origin) > 0;
    }
    // `set` stands left of the ||, so it runs even when this run's answer was already erased; the
    // other way round the kept answer would survive.
    if (sites_ && sites_->standing(origin) != SiteStanding::unknown) forgotten = sites_->set(origin, SiteStanding::unknown) || forgotten;
    if (forgotten) log_.logDebugText("忘記使用者對此網站的回答", origin);
    return forgotten;
}

}  // namespace lumivane
