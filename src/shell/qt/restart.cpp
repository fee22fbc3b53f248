#include "platform/paths.h"
#include "platform/process.h"
#include "shell/qt/lumivane45.h"

namespace lumivane {

void restartProgram() {
    // The new copy starts as from a launcher (no signal blocked, default handlers, only the
    // standard descriptors) and writes to the same output. A failure is not reported.
    startDetached(SpawnRequest{.program = programPath(), .arguments = {}, .environment = {}, .quiet = false});
}

}  // namespace lumivane
