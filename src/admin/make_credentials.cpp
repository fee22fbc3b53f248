// make-credentials: the credentials and secret values of one installation, made where it is
// installed, so that no two installations share a key.
#include <cstdio>
#include <string>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "trust/local_credentials.h"

namespace lumivane::admin {

int makeCredentials(const AdminArgs& args) {
    if (args.positional.size() != 1) return fail("make-credentials needs the program FOLDER");
    const std::string& folder = args.positional[0];
    if (!isDirectory(folder)) return fail("no folder " + folder);
    const InstallConfig install = loadInstallConfig(folder);
    // A per-user installation's credentials are the user's own, in the user's data folder.
    if (install.perUserData && !isDirectory(install.dataFolder) && !makeFolders(install.dataFolder, 0700)) {
        return fail("cannot make the folder " + install.dataFolder);
    }
    std::string error;
    const bool made = makeInstallationCredentials(
        install, [](const std::string& line) { std::printf("%s\n", line.c_str()); }, error);
    return made ? 0 : fail(error);
}

}  // namespace lumivane::admin
