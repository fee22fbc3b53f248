#include "shell/headless_agent.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "shell/main_frame.h"

namespace lumivane {

bool noTrayOption(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
    return toUpperAscii(commandLine).find("NOTRAY") != std::string::npos;
}

void announceService(int port) {
    std::printf("Lumivane agent serving https://localhost:%d/\n", port);
    std::fflush(stdout);
}

int runHeadless() {
    CMainFrame frame(false, programFolder());
    if (!frame.OnCreate()) return 1;
    announceService(frame.service().servicePort());

    const std::chrono::seconds interval(CMainFrame::kTimerMinutes * 60);
    for (;;) {
        const AgentSignal signal = waitForAgentSignal(interval);
        if (signal == AgentSignal::stop) break;
        if (signal == AgentSignal::runTimer || signal == AgentSignal::timedOut) frame.OnTimer();
    }
    return 0;
}

}  // namespace lumivane
