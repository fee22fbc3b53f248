#include "shell/headless_agent.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/numbers.h"
#include "common/text.h"
#include "app/install_config.h"
#include "app/logger.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/signals.h"
#include "shell/main_frame.h"

namespace lumivane {

bool noTrayOption(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
    return toUpperAscii(commandLine).find("NOTRAY") != std::string::npos;
}

namespace {

bool variableSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool desktopSessionPresent() { return variableSet("DISPLAY") || variableSet("WAYLAND_DISPLAY"); }

std::chrono::milliseconds shutdownGrace() {
    const char* value = std::getenv("LUMIVANE_SHUTDOWN_GRACE_MS");
    if (!value || *value < '0' || *value > '9') return CMainFrame::kShutdownGrace;
    return std::chrono::milliseconds(readDecimal(std::string_view(value)));
}

void announceService(int port) {
    std::printf("Lumivane agent serving https://localhost:%d/\n", port);
    std::fflush(stdout);
}

void reportRefusedStart(const std::string& refusal) {
    AppLogger log;
    // Read only: the copy that runs owns the settings file.
    const ProfileSnapshot settings(joinPath(loadInstallConfig(programFolder()).dataFolder, "setting.ini"));
    // The logger takes the default name in place of one that could leave the log folder.
    log.enableFileLogging(tempFolder(), settings.getString("NSIS_INSTALLER_FILE_INFO", "InstallDir", "Basic"));
    log.logError(refusal);  // also on standard error
}

int runHeadless() {
    CMainFrame frame(false, programFolder());
    frame.setShutdownGrace(shutdownGrace());
    if (!frame.OnCreate()) return 1;
    announceService(frame.service().servicePort());

    const std::chrono::seconds interval(CMainFrame::kTimerMinutes * 60);
    for (;;) {
        const AgentSignal signal = waitForAgentSignal(interval);
        if (signal == AgentSignal::stop) break;
        if (signal == AgentSignal::runTimer || signal == AgentSignal::timedOut) frame.OnTimer();
    }
    // A component call that does not return within the stop's bound is left running: the process
    // ends without unloading its library.
    if (!frame.Shutdown()) endProcessNow(0);
    return 0;
}

}  // namespace lumivane
