// What every start of the agent shares, and the agent without a desktop: the command line's
// option, the signals the agent answers, and the line that tells a starter where it serves.
#pragma once

#include <signal.h>

#include <chrono>

namespace lumivane {

// NOTRAY, in any letter case, anywhere in the options, also inside a longer word.
bool noTrayOption(int argc, char** argv);

// Blocks SIGINT, SIGTERM, SIGUSR1 and SIGPIPE in the calling thread, and so in every thread it
// starts later: the agent takes them synchronously (sigtimedwait, or a signalfd in the desktop
// shell). Call before any thread starts. Returns the set.
sigset_t blockAgentSignals();

// The shutdown grace of the frame: $LUMIVANE_SHUTDOWN_GRACE_MS when it is a number of
// milliseconds (the test harness sets 0 so that its many agents end at once), else 1.5 s.
std::chrono::milliseconds shutdownGrace();

// "Lumivane agent serving https://localhost:PORT/" on the standard output.
void announceService(int port);

// Serves without a desktop until SIGINT or SIGTERM; SIGUSR1 runs the idle-expiry pass at once,
// and the pass also runs every 30 minutes. Call with `signals` blocked. Returns the exit code.
int runHeadless(const sigset_t& signals);

}  // namespace lumivane
