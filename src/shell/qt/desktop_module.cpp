// The desktop shell's module: the agent's program loads it for a start on a desktop (no NOTRAY, a
// desktop session there) and hands it the whole run.
#include "shell/qt/lumivane45.h"

extern "C" __attribute__((visibility("default"))) int lumivane_desktop_main(int argc, char** argv) {
    return lumivane::CLumivane45(argc, argv).run();
}
