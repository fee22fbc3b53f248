// The desktop shell's module: the agent's program loads it for a start on a desktop and hands it
// the whole run (headless with NOTRAY or without a desktop session, as the program decides too).
#include "shell/qt/lumivane45.h"

extern "C" __attribute__((visibility("default"))) int lumivane_desktop_main(int argc, char** argv) {
    return lumivane::CLumivane45(argc, argv).run();
}
