// The agent without a desktop: serves until SIGINT or SIGTERM. SIGUSR1 runs the idle-expiry
// pass at once (the pass also runs every 30 minutes).
#include <signal.h>

#include <cerrno>

#include <cstdio>
#include <optional>
#include <string>

#include "common/text.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "shell/main_frame.h"

int main(int argc, char** argv) {
    using namespace lumivane;
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
    const bool showTrayIcon = toUpperAscii(commandLine).find("NOTRAY") == std::string::npos;
    (void)showTrayIcon;  // this build has no tray

    const auto lock = InstanceLock::acquire(programName());
    if (!lock) return 0;  // another copy runs in this session

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below

    CMainFrame frame(false, programFolder());
    if (!frame.OnCreate()) return 1;
    std::printf("Lumivane agent serving https://localhost:%d/\n", frame.service().servicePort());
    std::fflush(stdout);

    const timespec interval{CMainFrame::kTimerMinutes * 60, 0};
    for (;;) {
        const int sig = sigtimedwait(&signals, nullptr, &interval);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (sig == SIGUSR1 || (sig < 0 && errno == EAGAIN)) frame.OnTimer();
    }
    return 0;
}
