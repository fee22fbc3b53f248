// Stand-ins the tests hand to the code under test: a log sink that keeps every line, and a
// tick counter the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/logger.h"

namespace lumivane::test {

// A log line without its time stamp: "DEBUG - text" (the stamp differs on every run).
inline std::string withoutTimeStamp(const std::string& line) {
    const auto level = line.find("] ");
    return level == std::string::npos ? line : line.substr(level + 2);
}

// Collects every line the logger emits.
struct RecordingSink : LogSink {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    void appendLine(const std::string& line) override {
        std::lock_guard lock(mutex);
        lines.push_back(line);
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
