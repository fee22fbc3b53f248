// The agent of a build without the desktop shell: always headless (see headless_agent.h).
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include <cstdio>

#include "shell/headless_agent.h"
#include "shell/info_options.h"

int main(int argc, char** argv) {
    using namespace lumivane;
    if (const auto text = infoOptionText(argc, argv)) return std::fputs(text->c_str(), stdout) < 0 ? 1 : 0;
    std::string refusal;
    const auto lock = InstanceLock::acquire(programName(), &refusal);
    if (!lock) {  // another copy runs in this session, or the lock cannot be trusted
        reportRefusedStart(refusal);
        return 0;
    }
    blockAgentSignals();
    return runHeadless();
}
