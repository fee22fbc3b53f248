// Slows an owner that keeps failing PIN and password checks (a guess run): the first few failures
// cost nothing, then each further try waits twice as long as the one before, up to a few seconds.
// A passed check, or a quarter of an hour without a failure, starts the owner afresh. Only
// counting happens under the lock; the caller waits with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/sha256.h"
#include "sessions/session_owner.h"

namespace lumivane {

class GuessThrottle {
public:
    static constexpr uint32_t kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstDelay{250};
    static constexpr std::chrono::milliseconds kMaxDelay{5000};
    static constexpr uint32_t kForgetMs = 15 * 60000;
    // Owners counted at once; beyond them new owners share one count, as the miss throttle does.
    static constexpr size_t kMaxOwners = 4096;

    // The wait after `failures` failed checks in a row.
    static std::chrono::milliseconds delayAfter(uint32_t failures);

    // How long `owner`'s next check waits before it runs, at the millisecond tick `now`.
    std::chrono::milliseconds delayFor(const SessionOwner& owner, uint32_t now);

    struct Verdict {
        uint32_t failures = 0;
        std::chrono::milliseconds delay{0};  // the wait of the owner's next check
        bool escalated = false;              // that wait has just grown
    };
    Verdict recordFailure(const SessionOwner& owner, uint32_t now);
    void recordSuccess(const SessionOwner& owner);

private:
    struct Count {
        uint32_t last = 0;  // tick of the last failure
        uint32_t failures = 0;
    };
    Count* find(const Sha256Digest& key, uint32_t now);

    std::mutex mutex_;
    std::map<Sha256Digest, Count> counts_;
};

}  // namespace lumivane
