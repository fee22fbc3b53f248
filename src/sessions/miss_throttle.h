// Slows an owner that keeps naming sessions it has none of (a token sweep): the first misses of
// a minute cost nothing, each further one waits a little longer, up to a second. Only counting
// happens under the lock; the caller waits with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/sha256.h"
#include "sessions/session_owner.h"

namespace lumivane {

class MissThrottle {
public:
    static constexpr uint32_t kFreeMisses = 100;
    static constexpr uint32_t kWindowMs = 60000;
    static constexpr std::chrono::milliseconds kStep{10};
    static constexpr std::chrono::milliseconds kMaxDelay{1000};
    // Owners counted at once; beyond them (after the finished windows are dropped) new owners
    // share one count, so that a flood of made-up origins cannot fill memory.
    static constexpr size_t kMaxOwners = 4096;

    struct Verdict {
        std::chrono::milliseconds delay{0};
        bool firstSlowed = false;  // the owner's first slowed miss of this window
    };

    // Counts one miss of `owner` at the millisecond tick `now`.
    Verdict recordMiss(const SessionOwner& owner, uint32_t now);

private:
    struct Window {
        uint32_t start = 0;
        uint32_t misses = 0;
    };
    Window& windowOf(const Sha256Digest& key, uint32_t now);

    std::mutex mutex_;
    std::map<Sha256Digest, Window> windows_;
};

}  // namespace lumivane
