// Stand-ins the tests hand to the code under test: a log sink that keeps every line, a tick
// counter the test sets, and a consent prompt that allows everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/logger.h"
#include "sessions/consent.h"

namespace lumivane::test {

// A log line without its time stamp: "DEBUG - text" (the stamp differs on every run). Lines
// without a stamp, such as the events a test adds, stay as they are.
inline std::string withoutTimeStamp(const std::string& line) {
    const auto level = line.find("] ");
    const bool stamped = line.size() > 1 && line[0] == '[' && line[1] >= '0' && line[1] <= '9';
    return !stamped || level == std::string::npos ? line : line.substr(level + 2);
}

// A user who allows every site (for this run) and every operation: the session layer's tests
// below the consent questions run their pages as before.
struct AllowingPrompt : ConsentPrompt {
    SiteDecision askSite(const SiteQuestion&, std::chrono::milliseconds) override { return {ConsentAnswer::allow, false}; }
    ConsentAnswer confirm(const OperationQuestion&, std::chrono::milliseconds) override { return ConsentAnswer::allow; }
};

// Collects every line the logger emits, and any event a test adds to the same sequence.
struct RecordingSink : LogSink {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    void appendLine(const std::string& line) override { add(line); }
    void add(const std::string& event) {
        std::lock_guard lock(mutex);
        lines.push_back(event);
    }
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The lines so far without their time stamps.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(withoutTimeStamp(l));
        return out;
    }
};

// A settable tick counter for the idle-expiry arithmetic.
inline std::atomic<uint32_t> fakeTicks{0};
inline uint32_t fakeTickCount() { return fakeTicks.load(); }

}  // namespace lumivane::test
