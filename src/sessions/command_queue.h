// What the commands of the sessions are doing: which requests wait for a session whose command
// runs (bounded, so that requests queued on a component call that never returns cannot take every
// worker of the service), and which commands run now (named when the agent stops without them).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sessions/session_owner.h"

namespace lumivane {

// How many requests may wait at once for sessions whose command runs: for one session, for the
// sessions of one origin, and in all. The total stays well below the service's workers.
struct WaitLimits {
    int32_t perSession = 4;
    int32_t perOwner = 16;
    int32_t total = 64;
};

// Which limit a request that would wait met.
enum class WaitLimit { none, perSession, perOwner, total };

class CommandWaits {
public:
    explicit CommandWaits(WaitLimits limits = {}) : limits_(limits) {}
    CommandWaits(const CommandWaits&) = delete;
    CommandWaits& operator=(const CommandWaits&) = delete;

    // A place in the queue of session `token` for a request of `owner`; gives it back when it
    // goes. Refused (`limit` not none) when a limit is reached.
    class Place {
    public:
        Place(CommandWaits& waits, int32_t token, const SessionOwner& owner);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        WaitLimit limit() const { return limit_; }

    private:
        CommandWaits& waits_;
        int32_t token_;
        SessionOwner owner_;
        WaitLimit limit_;
    };

    const WaitLimits& limits() const { return limits_; }
    // Requests waiting now, in all (tests).
    int32_t waiting() const;

private:
    WaitLimit enter(int32_t token, const SessionOwner& owner);
    void leave(int32_t token, const SessionOwner& owner);

    const WaitLimits limits_;
    mutable std::mutex mutex_;
    std::map<int32_t, int32_t> perSession_;
    std::map<std::string, int32_t> perOwner_;  // by SessionOwner::identity()
    int32_t total_ = 0;
};

// A component call that runs now: its kind, method (UTF-8) and the session's token (0 for the
// load of an InitDLL, which has no token yet).
struct RunningCommand {
    std::string kind;
    std::string method;
    int32_t token = 0;
};

class CallsInProgress {
public:
    // Marks one command as running while it lasts.
    class Entry {
    public:
        Entry(CallsInProgress& commands, RunningCommand command);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        CallsInProgress& commands_;
        std::list<RunningCommand>::iterator self_;
    };

    // The commands running now, oldest first.
    std::vector<RunningCommand> list() const;

private:
    mutable std::mutex mutex_;
    std::list<RunningCommand> running_;
};

}  // namespace lumivane
