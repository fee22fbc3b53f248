// The requests that reach the agent from outside as signals, taken synchronously: stop (SIGINT,
// SIGTERM) and run the idle-expiry pass now (SIGUSR1). SIGPIPE is held with them, so that a peer
// that went away never ends the program. (Windows, which has no signals, takes a console control
// event for stop and a named event for the pass: see platform/windows/signals.cpp.)
#pragma once

#include <chrono>

#include "platform/unique_fd.h"

namespace lumivane {

enum class AgentSignal {
    none,       // nothing to do: another signal of the set, or the wait was interrupted
    stop,       // end the agent as the exit command does
    runTimer,   // run the idle-expiry pass now
    timedOut,   // the wait's time passed with no signal
};

// Holds the agent's signals back from the calling thread, and so from every thread it starts
// later: call before any thread starts. They are then only taken by the two ways below.
void blockAgentSignals();

// Waits up to `timeout` for one of the agent's signals.
AgentSignal waitForAgentSignal(std::chrono::seconds timeout);

#ifndef _WIN32
// A descriptor that becomes readable when one of the agent's signals is pending, for an event
// loop to watch (a QSocketNotifier); the signals must be blocked first.
class AgentSignalDescriptor {
public:
    AgentSignalDescriptor();
    // -1 when the descriptor could not be made.
    int descriptor() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // Takes the pending signal once the descriptor is readable.
    AgentSignal take() const;

private:
    UniqueFd fd_;
};
#endif

}  // namespace lumivane
