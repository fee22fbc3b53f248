/*
 * Counts failed checks under the digest of an owner's identity and turns the count into a wait.
 * delayFor reads it, recordFailure raises it and recordSuccess erases it; each hashes first and
 * then locks, and find relies on its caller holding the lock.
 */
#include "sessions/guess_throttle.h"

#include <algorithm>

namespace lumivane {

std::chrono::milliseconds GuessThrottle::delayAfter(uint32_t failures) {
    if (failures < kFreeFailures) return std::chrono::milliseconds{0};
    // 5 failures wait 250 ms, 6 wait 500 and 9 wait 4000; 10 would give 8000 and is held at 5000.
    // The cap of 16 keeps the shift in range.
    const uint32_t doublings = std::min<uint32_t>(failures - kFreeFailures, 16);
    return std::min(kFirstDelay * (int64_t{1} << doublings), kMaxDelay);
}

GuessThrottle::Count* GuessThrottle::find(const Sha256Digest& key, uint32_t now) {
    auto found = counts_.find(key);
    if (found == counts_.end()) found = counts_.find(Sha256Digest{});  // the shared count, when full
    if (found == counts_.end()) return nullptr;
    // Unsigned subtraction stays right when the tick wraps: last 4294967196 and now 100 are 200 ms
    // apart.
    if (now - found->second.last >= kForgetMs) found->second.failures = 0;
    return &found->second;
}

std::chrono::milliseconds GuessThrottle::delayFor(const SessionOwner& owner, uint32_t now) {
    const Sha256Digest key = sha256(owner.identity());
    std::lock_guard lock(mutex_);
    const Count* count = find(key, now);
    return count ? delayAfter(count->failures) : std::chrono::milliseconds{0};
}

GuessThrottle::Verdict GuessThrottle::recordFailure(const SessionOwner& owner, uint32_t now) {
    const Sha256Digest key = sha256(owner.identity());
    std::lock_guard lock(mutex_);
    Count* count = find(key, now);
    if (!count) {
        if (counts_.size() >= kMaxOwners) {
            std::erase_if(counts_, [now](const auto& entry) { return now - entry.second.last >= kForgetMs; });
        }
        const Sha256Digest slot = counts_.size() < kMaxOwners ? key : Sha256Digest{};
        count = &counts_.try_emplace(slot).first->second;
    }
    const auto before = delayAfter(count->failures);
    // Stops at the maximum, since wrapping to 0 would lift the wait.
    if (count->failures < UINT32_MAX) ++count->failures;
    count->last = now;
    const auto after = delayAfter(count->failures);
    return {count->failures, after, after > before};
}

void GuessThrottle::recordSuccess(const SessionOwner& owner) {
    const Sha256Digest key = sha256(owner.identity());
    std::lock_guard lock(mutex_);
    counts_.erase(key);
}

}  // namespace lumivane
