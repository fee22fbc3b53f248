// The agent of a build without the desktop shell: always headless (see headless_agent.h).
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "shell/headless_agent.h"

int main() {
    using namespace lumivane;
    const auto lock = InstanceLock::acquire(programName());
    if (!lock) return 0;  // another copy runs in this session
    blockAgentSignals();
    return runHeadless();
}
