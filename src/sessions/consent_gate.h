// What stands between a page and the user's keys and files: the site approvals that an InitDLL
// needs (the installation's, the user's remembered answers, the answers of this run) and the
// confirmations that operations on keys and files need, asked through the consent prompt. A
// request with no origin comes from a local program, which is the user's own: it needs neither.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/site_list.h"
#include "sessions/component_command.h"
#include "sessions/consent.h"
#include "sessions/method_table.h"
#include "sessions/session_owner.h"

namespace lumivane {

class AppLogger;
struct ComponentSession;
struct ModuleKind;

// The installation's part: install.ini [Sites] and [Consent].
struct ConsentPolicy {
    std::vector<std::string> allowedSites;  // approved without asking
    bool unattendedAllow = false;           // a run without a desktop carries out operations unasked
    std::chrono::milliseconds timeout{60000};  // how long a question waits for the user
};

// Where an origin's standing comes from, for the Sites window and lumivane-admin.
enum class SiteSource : uint8_t { installation, user, thisRun };

struct SiteRecord {
    std::string origin;
    SiteStanding standing = SiteStanding::unknown;
    SiteSource source = SiteSource::user;
    bool operator==(const SiteRecord&) const = default;
};

// The operations that a row's marks stand for, in the order they are asked.
std::vector<Operation> rowOperations(const Effects& effects);
// Whether the user is asked again at every call (exports, deletions, writes), not once a session.
bool askedEveryTime(Operation operation);

class ConsentGate {
public:
    static constexpr size_t kMaxPendingSites = 4;

    // `sites`: the user's remembered answers (null: none are kept). The prompt is the headless
    // policy until a desktop shell sets its own.
    ConsentGate(ConsentPolicy policy, SiteList* sites, AppLogger& log);

    // Set by a desktop shell before the service starts; the gate keeps it for its life.
    void setPrompt(std::shared_ptr<ConsentPrompt> prompt);
    // Answers every open question with a refusal, and every later one at once (the agent stops).
    void close();

    // Whether `owner` may open a session; asks the user when nobody has answered for the
    // origin yet. nullopt: admitted; else the refusal's text.
    std::optional<std::u16string> admitSite(const SessionOwner& owner);
    // Whether `owner`'s sessions may still run commands: admitted, and not since forgotten or
    // denied. Asks nobody.
    bool siteStillApproved(const SessionOwner& owner);

    // Asks, where the row's marks and the session's earlier answers call for it, whether the
    // command may run. nullopt: it may; else the log's reason for the refusal. Runs under the
    // session's command lock.
    std::optional<std::string> confirmOperations(ComponentSession& session, const ModuleKind* kind, const MethodRow& row,
                                                 const ComponentCommand& command);
    // After a row ran: a successful log-in of a kind whose log-ins confirm the session's
    // signatures.
    void noteAnswer(ComponentSession& session, const ModuleKind* kind, const MethodRow& row, std::string_view answer);

    // Every origin with a standing, and forgetting one (the user's list and this run's answers;
    // the installation's approvals stay). forget is false when nothing was forgotten.
    std::vector<SiteRecord> sites();
    bool forget(const std::string& origin);

    static constexpr std::u16string_view kSiteDenied = u"使用者不允許此網站使用本機的安控元件";
    static constexpr std::u16string_view kSiteTimedOut = u"等候使用者允許此網站已逾時";
    static constexpr std::u16string_view kSiteNoDesktop = u"沒有桌面可詢問使用者, 此網站未經允許";
    static constexpr std::u16string_view kSitesBusy = u"等候使用者回覆的網站已達上限";

private:
    std::shared_ptr<ConsentPrompt> prompt();
    // The standing of an origin without asking.
    SiteStanding standingOf(const std::string& origin);
    // The answer about `origin`; nullopt when too many questions are open already.
    std::optional<SiteDecision> askOnce(const std::string& origin);
    std::optional<std::u16string> settle(const std::string& origin, const SiteDecision& decision);

    ConsentPolicy policy_;
    SiteList* sites_;
    AppLogger& log_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::shared_ptr<ConsentPrompt> prompt_;
    bool closed_ = false;
    std::map<std::string, SiteStanding> thisRun_;
    // The origins whose question is open, with the answer once given (read by those that waited).
    struct Pending {
        std::optional<SiteDecision> decision;
        size_t waiting = 0;
    };
    std::map<std::string, Pending> pending_;
};

}  // namespace lumivane
