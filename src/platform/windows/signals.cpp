// The agent's outside requests on Windows, which has no signals to send a process:
// - stop: a console control event (Ctrl+C, Ctrl+Break, the console closed, logoff, shutdown),
//   taken by a SetConsoleCtrlHandler routine;
// - run the idle-expiry pass now: the named event "Local\<program name>-timer" (an auto-reset
//   event of the logon session, made by the agent), set by any program of the session with
//   OpenEventW + SetEvent.
// Both end in events that waitForAgentSignal waits on. A peer that went away never ends a
// Windows program (a failed send returns an error), so nothing stands for SIGPIPE.
#include "platform/signals.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/paths.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace lumivane {
namespace {

using windows::UniqueHandle;

struct AgentEvents {
    UniqueHandle stop;   // manual reset: once asked, every later wait answers stop
    UniqueHandle timer;  // auto reset: one pass per request
};

AgentEvents& agentEvents() {
    static AgentEvents events;
    static std::once_flag made;
    std::call_once(made, [] {
        events.stop = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const std::wstring name = windows::widen("Local\\" + programName() + "-timer");
        events.timer = UniqueHandle(CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
    });
    return events;
}

BOOL WINAPI onConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(agentEvents().stop.get());
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

// Nothing is held back on Windows: the events are made and the console routine installed, so
// that a request made from now on waits for the next waitForAgentSignal.
void blockAgentSignals() {
    agentEvents();
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

AgentSignal waitForAgentSignal(std::chrono::seconds timeout) {
    AgentEvents& events = agentEvents();
    if (!events.stop.valid()) return AgentSignal::none;
    HANDLE waited[2] = {events.stop.get(), events.timer.get()};
    const DWORD count = events.timer.valid() ? 2 : 1;
    const auto milliseconds = static_cast<DWORD>(std::min<long long>(timeout.count() * 1000LL, INFINITE - 1));
    switch (WaitForMultipleObjects(count, waited, FALSE, milliseconds)) {
        case WAIT_OBJECT_0: return AgentSignal::stop;
        case WAIT_OBJECT_0 + 1: return AgentSignal::runTimer;
        case WAIT_TIMEOUT: return AgentSignal::timedOut;
        default: return AgentSignal::none;
    }
}

}  // namespace lumivane
