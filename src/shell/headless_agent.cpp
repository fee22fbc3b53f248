#include "shell/headless_agent.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/numbers.h"
#include "common/text.h"
#include "platform/paths.h"
#include "shell/main_frame.h"

namespace lumivane {

bool noTrayOption(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
    return toUpperAscii(commandLine).find("NOTRAY") != std::string::npos;
}

sigset_t blockAgentSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

std::chrono::milliseconds shutdownGrace() {
    const char* value = std::getenv("LUMIVANE_SHUTDOWN_GRACE_MS");
    if (!value || *value < '0' || *value > '9') return CMainFrame::kShutdownGrace;
    return std::chrono::milliseconds(readDecimal(std::string_view(value)));
}

void announceService(int port) {
    std::printf("Lumivane agent serving https://localhost:%d/\n", port);
    std::fflush(stdout);
}

int runHeadless(const sigset_t& signals) {
    CMainFrame frame(false, programFolder());
    frame.setShutdownGrace(shutdownGrace());
    if (!frame.OnCreate()) return 1;
    announceService(frame.service().servicePort());

    const timespec interval{CMainFrame::kTimerMinutes * 60, 0};
    for (;;) {
        const int sig = sigtimedwait(&signals, nullptr, &interval);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (sig == SIGUSR1 || (sig < 0 && errno == EAGAIN)) frame.OnTimer();
    }
    return 0;
}

}  // namespace lumivane
