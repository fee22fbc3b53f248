// What every start of the agent shares, and the agent without a desktop: the command line's
// option, the signals the agent answers, and the line that tells a starter where it serves.
#pragma once

#include <chrono>
#include <string>

namespace lumivane {

// NOTRAY, in any letter case, anywhere in the options, also inside a longer word.
bool noTrayOption(int argc, char** argv);

// Whether a desktop session is there to show the tray icon in: $DISPLAY or $WAYLAND_DISPLAY.
bool desktopSessionPresent();

// The shutdown grace of the frame: $LUMIVANE_SHUTDOWN_GRACE_MS when it is a number of
// milliseconds (the test harness sets 0 so that its many agents end at once), else 1.5 s.
std::chrono::milliseconds shutdownGrace();

// "Lumivane agent serving https://localhost:PORT/" on the standard output.
void announceService(int port);

// Tells why this start ends before it serves (the instance lock was refused: another copy runs,
// or the lock file cannot be trusted): on standard error and in the day's log file, when file
// logging is on, of the installation in the program's folder.
void reportRefusedStart(const std::string& refusal);

// Serves without a desktop until a stop signal; the run-timer signal runs the idle-expiry pass at
// once, and the pass also runs every 30 minutes. Call with the agent's signals blocked
// (blockAgentSignals, platform/signals.h). Returns the exit code.
int runHeadless();

}  // namespace lumivane
