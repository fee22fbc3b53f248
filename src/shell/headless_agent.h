// What every start of the agent shares, and the agent without a desktop: the command line's
// option, the signals the agent answers, and the line that tells a starter where it serves.
#pragma once

namespace lumivane {

// NOTRAY, in any letter case, anywhere in the options, also inside a longer word.
bool noTrayOption(int argc, char** argv);

// "Lumivane agent serving https://localhost:PORT/" on the standard output.
void announceService(int port);

// Serves without a desktop until a stop signal; the run-timer signal runs the idle-expiry pass at
// once, and the pass also runs every 30 minutes. Call with the agent's signals blocked
// (blockAgentSignals, platform/signals.h). Returns the exit code.
int runHeadless();

}  // namespace lumivane
