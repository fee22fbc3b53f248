// A session layer over a throw-away program folder, for tests below the HTTPS service.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "sessions/session_manager.h"
#include "shell/install_config.h"
#include "shell/logger.h"
#include "support/agent_process.h"

namespace lumivane::test {

// Collects every line the logger emits.
struct RecordingSink : LogSink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void appendLine(const std::string& line) override {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// A settable tick counter for the idle-expiry arithmetic.
inline std::atomic<uint32_t> fakeTicks{0};
inline uint32_t fakeTickCount() { return fakeTicks.load(); }

struct CoreFixture {
    TempFolder folder;
    InstallConfig install = loadInstallConfig(folder.path());
    AppLogger log;
    RecordingSink sink;
    SessionManager sessions{folder.path(), SettingsSource{folder.path() + "/setting.ini", install.settingKey, "CODE1234-0000-1111-2222"},
                            ModuleEnvironment{&install, &log}, fakeTickCount};
    CoreFixture() { log.setSink(&sink); }
};

}  // namespace lumivane::test
