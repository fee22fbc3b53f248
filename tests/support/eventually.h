// Waiting for what another thread or process brings about, without a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace lumivane::test {

// Polls `condition` every `step` until it holds or `limit` has passed; the condition's last
// value. The limit only bounds a failing test: a passing one waits no longer than it must.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace lumivane::test
