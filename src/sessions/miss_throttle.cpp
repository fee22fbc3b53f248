/*
 * Turns an owner's misses into a delay: recordMiss holds the lock while windowOf finds, restarts
 * or creates the owner's window, then derives the verdict from the raised count.
 */
#include "sessions/miss_throttle.h"

#include <algorithm>

namespace lumivane {

MissThrottle::Verdict MissThrottle::recordMiss(const SessionOwner& owner, uint32_t now) {
    // Owners are kept by digest: an Origin header may be long, and the digest is short.
    const Sha256Digest key = sha256(owner.identity());
    std::lock_guard lock(mutex_);
    Window& window = windowOf(key, now);
    if (window.misses < UINT32_MAX) ++window.misses;
    if (window.misses <= kFreeMisses) return {};
    // Miss 101 waits 10 ms, miss 150 waits 500 ms, miss 200 and later 1000 ms.
    const auto delay = std::min(kStep * static_cast<int64_t>(window.misses - kFreeMisses), kMaxDelay);
    return {std::chrono::duration_cast<std::chrono::milliseconds>(delay), window.misses == kFreeMisses + 1};
}

MissThrottle::Window& MissThrottle::windowOf(const Sha256Digest& key, uint32_t now) {
    // Unsigned subtraction survives a tick wrap: start 4294967290 and now 10 give 16.
    const auto finished = [now](const Window& w) { return now - w.start >= kWindowMs; };
    auto found = windows_.find(key);
    if (found == windows_.end()) {
        if (windows_.size() >= kMaxOwners) {
            std::erase_if(windows_, [&](const auto& entry) { return finished(entry.second); });
        }
        const Sha256Digest slot = windows_.size() < kMaxOwners ? key : Sha256Digest{};
        // A shared window that already exists is returned with its count kept.
        found = windows_.try_emplace(slot, Window{now, 0}).first;
    }
    if (finished(found->second)) found->second = Window{now, 0};
    return found->second;
}

}  // namespace lumivane
