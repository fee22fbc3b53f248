#include "sessions/session_table.h"

#include <algorithm>

#include "common/random.h"

namespace lumivane {

int32_t SessionTable::append(SessionPtr session) {
    std::lock_guard lock(mutex_);
    return appendLocked(std::move(session));
}

int32_t SessionTable::appendWithin(SessionPtr session, const SessionLimits& limits, SessionLimit& reached) {
    std::lock_guard lock(mutex_);
    reached = limitReachedLocked(session->owner, limits);
    return reached == SessionLimit::none ? appendLocked(std::move(session)) : 0;
}

SessionLimit SessionTable::limitReached(const SessionOwner& owner, const SessionLimits& limits) {
    std::lock_guard lock(mutex_);
    return limitReachedLocked(owner, limits);
}

SessionLimit SessionTable::limitReachedLocked(const SessionOwner& owner, const SessionLimits& limits) const {
    int32_t total = 0;
    int32_t owned = 0;
    for (const SessionPtr& slot : slots_) {
        if (!slot) continue;
        ++total;
        if (slot->owner == owner) ++owned;
    }
    if (owned >= limits.perOwner) return SessionLimit::perOwner;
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
