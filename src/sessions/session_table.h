// The table of open component sessions, shared by the request threads, the idle-expiry pass
// and the shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sessions/component_module.h"
#include "sessions/session_owner.h"
#include "trust/server_auth.h"

namespace lumivane {

struct ComponentSession {
    ComponentSession() = default;
    // Ends the component and gives what its results held back to the system: large signatures
    // leave freed pages in the heap that the allocator would otherwise keep.
    ~ComponentSession();
    ComponentSession(const ComponentSession&) = delete;
    ComponentSession& operator=(const ComponentSession&) = delete;

    std::unique_ptr<ComponentModule> module;
    int32_t token = 0;
    // Set before the session enters the table and never changed after.
    SessionOwner owner;
    ServerAuthState authState;
    // Commands of one session run one at a time; whoever ends the session takes it too.
    std::mutex commandMutex;
    // Set, under commandMutex, when the session has been ended; a command that was waiting
    // for it then finds no session.
    bool ended = false;
    // Under commandMutex: the operations the user has confirmed for the whole session (bit n:
    // Operation n), and whether the session has logged in to its token.
    uint16_t confirmed = 0;
    bool loggedIn = false;
};

using SessionPtr = std::shared_ptr<ComponentSession>;

// How many sessions may be open at once: per owner and in all.
struct SessionLimits {
    int32_t perOwner = 64;
    int32_t total = 1024;
};

// Which limit a new session would pass.
enum class SessionLimit { none, perOwner, total };

// A session taken out of the table to make room for a new one of its owner: marked ended, with its
// command lock still held, so that the caller finishes ending it before a waiting command goes on
// (and finds no session).
struct EvictedSession {
    SessionPtr session;
    std::unique_lock<std::mutex> commandLock;  // released before `session`
};

// An ordered list of slots; a slot emptied by the expiry pass stays until a later pass removes
// it. Sessions are shared pointers, so a session removed while a command runs on it lives on
// until that command returns.
class SessionTable {
public:
    // Appends a session under a fresh token: 1 to 16,777,215, drawn from the strong random
    // generator, unique among the open sessions. Returns the token.
    int32_t append(SessionPtr session);
    // The same within the limits. An owner at its own limit makes room: its least recently used
    // session (by `now`) that runs no command leaves the table into `evicted`. When every
    // session of the owner runs a command, or the total limit is reached, nothing is appended
    // and 0 returned, with the limit in `reached`.
    int32_t appendWithin(SessionPtr session, const SessionLimits& limits, uint32_t now, SessionLimit& reached,
                         EvictedSession& evicted);
    // The limit that a new session of `owner` would pass now; none when it is the owner's own
    // limit and one of its sessions runs no command (that session would make room).
    SessionLimit limitReached(const SessionOwner& owner, const SessionLimits& limits);
    // The last non-empty slot with this token.
    SessionPtr find(int32_t token);
    // A copy of the slots (empty ones as null), first to last.
    std::vector<SessionPtr> snapshot();
    size_t slotCount();
    // Empties the slot that holds `session`.
    void empty(const SessionPtr& session);
    // Removes one emptied slot (the last one), if any.
    void removeEmptySlot(size_t index);
    // Clears the table; returns the number of slots it had.
    size_t clear();

private:
    int32_t appendLocked(SessionPtr session);
    // With `evicted`, the session that makes room is taken, its command lock held.
    SessionLimit limitReachedLocked(const SessionOwner& owner, const SessionLimits& limits, uint32_t now,
                                    EvictedSession* evicted) const;

    std::mutex mutex_;
    std::vector<SessionPtr> slots_;
};

}  // namespace lumivane
