// The program folder that lumivane-admin's user commands (status, untrust) look at when none is
// named: the folder the package installs the agent into.
#pragma once

#include <string>

#include "admin/admin_args.h"
#include "app/install_config.h"

namespace lumivane::admin {

// --folder, else the installed program folder (LUMIVANE_INSTALLED_PROGRAM_FOLDER of the build).
std::string programFolderOf(const AdminArgs& args);

// The first service port of the installation: [Agent] port= of the user's setting.ini (read,
// never written), else 46100.
int firstServicePort(const InstallConfig& install);

}  // namespace lumivane::admin
