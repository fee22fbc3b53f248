#include <signal.h>
#include <spawn.h>

#include <string>

#include "platform/paths.h"
#include "shell/qt/lumivane45.h"

extern char** environ;

namespace lumivane {

void restartProgram() {
    std::string path = programPath();
    char* argv[] = {path.data(), nullptr};
    // The new copy starts with no signal blocked, as from a launcher.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);  // a failure is not reported
    posix_spawnattr_destroy(&attributes);
}

}  // namespace lumivane
