#include "sessions/session_table.h"

#include <algorithm>

#include "common/random.h"
#include "platform/sockets.h"

namespace lumivane {

ComponentSession::~ComponentSession() {
    if (!module) return;
    module.reset();
    releaseFreeMemory();
}

int32_t SessionTable::append(SessionPtr session) {
    std::lock_guard lock(mutex_);
    return appendLocked(std::move(session));
}

int32_t SessionTable::appendWithin(SessionPtr session, const SessionLimits& limits, uint32_t now,
                                   SessionLimit& reached, EvictedSession& evicted) {
    std::lock_guard lock(mutex_);
    reached = limitReachedLocked(session->owner, limits, now, &evicted);
    if (reached != SessionLimit::none) return 0;
    if (evicted.session) {
        evicted.session->ended = true;
        for (auto& slot : slots_) {
            if (slot == evicted.session) slot.reset();
        }
    }
    return appendLocked(std::move(session));
}

SessionLimit SessionTable::limitReached(const SessionOwner& owner, const SessionLimits& limits) {
    std::lock_guard lock(mutex_);
    return limitReachedLocked(owner, limits, 0, nullptr);
}

SessionLimit SessionTable::limitReachedLocked(const SessionOwner& owner, const SessionLimits& limits, uint32_t now,
                                              EvictedSession* evicted) const {
    int32_t total = 0;
    std::vector<SessionPtr> owned;
    for (const SessionPtr& slot : slots_) {
        if (!slot) continue;
        ++total;
        if (slot->owner == owner) owned.push_back(slot);
    }
    if (static_cast<int32_t>(owned.size()) >= limits.perOwner) {
        // Least recently used first (the tick wraps, so by idle time); of equals, the oldest.
        if (evicted) {
            std::stable_sort(owned.begin(), owned.end(), [now](const SessionPtr& a, const SessionPtr& b) {
                return now - a->module->lastUseTick.load() > now - b->module->lastUseTick.load();
            });
        }
        // A session whose command runs (or waits) is in use: it never makes room. Whoever ends a
        // session holds its command lock until the slot is emptied, so a taken lock of a session
        // still in the table is that of a live session. Only tried under the table's lock: never
        // waited for, as the command lock is taken before the table's elsewhere.
        for (const SessionPtr& candidate : owned) {
            std::unique_lock idle(candidate->commandMutex, std::try_to_lock);
            if (!idle.owns_lock() || candidate->ended) continue;
            if (evicted) *evicted = EvictedSession{candidate, std::move(idle)};
            return SessionLimit::none;
        }
        return SessionLimit::perOwner;
    }
    if (total >= limits.total) return SessionLimit::total;
    return SessionLimit::none;
}

int32_t SessionTable::appendLocked(SessionPtr session) {
    int32_t token;
    const auto taken = [&](int32_t t) {
        return std::any_of(slots_.begin(), slots_.end(), [t](const SessionPtr& s) { return s && s->token == t; });
    };
    do {
        token = static_cast<int32_t>(secureRandom32() & 0xFFFFFF);
    } while (token == 0 || taken(token));
    session->token = token;
    slots_.push_back(std::move(session));
    return token;
}

SessionPtr SessionTable::find(int32_t token) {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        if (*it && (*it)->token == token) return *it;
    }
    return nullptr;
}

std::vector<SessionPtr> SessionTable::snapshot() {
    std::lock_guard lock(mutex_);
    return slots_;
}

size_t SessionTable::slotCount() {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

void SessionTable::empty(const SessionPtr& session) {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
        if (slot == session) slot.reset();
    }
}

void SessionTable::removeEmptySlot(size_t index) {
    std::lock_guard lock(mutex_);
    if (index < slots_.size() && !slots_[index]) slots_.erase(slots_.begin() + static_cast<long>(index));
}

size_t SessionTable::clear() {
    std::vector<SessionPtr> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(slots_);
    }
    return old.size();
}

}  // namespace lumivane
