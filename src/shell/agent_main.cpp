// The agent's program. With the desktop shell built, a start on a desktop (no NOTRAY) hands the
// whole run to the shell's module beside the program, which brings Qt; any other start serves
// headless and never loads Qt, so that it answers as soon as a bare server would.
#include <cstdio>
#include <string>

#include "platform/instance_lock.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "shell/headless_agent.h"
#include "shell/info_options.h"

namespace {

#ifdef LUMIVANE_DESKTOP_MODULE
// The desktop shell's run of the agent (shell/qt/desktop_module.cpp), or null with the reason.
using DesktopMain = int (*)(int argc, char** argv);
DesktopMain loadDesktopShell(std::string& reason) {
    const std::string path = lumivane::joinPath(lumivane::programFolder(), LUMIVANE_DESKTOP_MODULE);
    return reinterpret_cast<DesktopMain>(lumivane::programModuleEntry(path, "lumivane_desktop_main", reason));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace lumivane;
    // --help and --version take no lock and open no display.
    if (const auto text = infoOptionText(argc, argv)) return std::fputs(text->c_str(), stdout) < 0 ? 1 : 0;
#ifdef LUMIVANE_DESKTOP_MODULE
    if (!noTrayOption(argc, argv) && desktopSessionPresent()) {
        std::string reason;
        if (const DesktopMain desktop = loadDesktopShell(reason)) return desktop(argc, argv);
        std::fprintf(stderr, "The desktop shell cannot be loaded (%s); serving without it.\n", reason.c_str());
    }
#endif
    std::string refusal;
    const auto lock = InstanceLock::acquire(programName(), &refusal);
    if (!lock) {  // another copy runs in this session, or the lock cannot be trusted
        reportRefusedStart(refusal);
        return 0;
    }
    blockAgentSignals();
    return runHeadless();
}
