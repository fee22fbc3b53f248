// A session layer over a throw-away program folder, for tests below the HTTPS service.
#pragma once

#include "app/install_config.h"
#include "app/logger.h"
#include "sessions/session_manager.h"
#include "shell/module_registry.h"
#include "support/agent_process.h"
#include "support/test_doubles.h"

namespace lumivane::test {

struct CoreFixture {
    TempFolder folder;
    InstallConfig install = loadInstallConfig(folder.path());
    AppLogger log;
    RecordingSink sink;
    SessionManager sessions{folder.path(), SettingsSource{folder.path() + "/setting.ini", install.settingKey, "CODE1234-0000-1111-2222"},
                            ModuleEnvironment{&install, &log}, moduleKinds(),
                            fakeTickCount};
    CoreFixture() {
        log.setSink(&sink);
        sessions.consent().setPrompt(std::make_shared<AllowingPrompt>());
    }
};

}  // namespace lumivane::test
