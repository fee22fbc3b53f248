// The agent of a build without the desktop shell: always headless (see headless_agent.h).
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "shell/headless_agent.h"

int main() {
    using namespace lumivane;
    std::string refusal;
    const auto lock = InstanceLock::acquire(programName(), &refusal);
    if (!lock) {  // another copy runs in this session, or the lock cannot be trusted
        reportRefusedStart(refusal);
        return 0;
    }
    blockAgentSignals();
    return runHeadless();
}
