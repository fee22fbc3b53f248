/*
 * Settles the defaults that commands share: which program folder to look at, and which port to
 * start from.
 */
#include "admin/installed_folder.h"

#include "platform/paths.h"
#include "platform/profile.h"

#ifndef LUMIVANE_INSTALLED_PROGRAM_FOLDER
// Applies only when the build does not define the folder itself.
#define LUMIVANE_INSTALLED_PROGRAM_FOLDER "/usr/lib/lumivane"
#endif

namespace lumivane::admin {

std::string programFolderOf(const AdminArgs& args) {
    return args.has("--folder") ? args.option("--folder") : std::string(LUMIVANE_INSTALLED_PROGRAM_FOLDER);
}

int firstServicePort(const InstallConfig& install) {
    const int port = getProfileInt(joinPath(install.dataFolder, "setting.ini"), "Agent", "port", 46100);
    // An out-of-range port is replaced, not clamped: 65534 gives 46100.
    return port >= 1 && port <= 65533 ? port : 46100;
}

}  // namespace lumivane::admin
