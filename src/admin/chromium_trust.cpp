/*
 * Carries out trust-chromium: it loads the installation's settings, checks that the CA file and
 * certutil are there, and then has the CA imported into the chosen NSS database. Each check
 * returns early with its own message, so nothing is imported unless all of them pass.
 */
#include "admin/chromium_trust.h"

#include <cstdio>
#include <string>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/firefox_trust.h"
#include "shell/nss_trust.h"

namespace lumivane::admin {

int trustChromium(const AdminArgs& args) {
    // Stray positional arguments are refused too, so a folder given without --folder is reported
    // rather than ignored.
    if (!args.has("--folder") || !args.positional.empty()) {
        return fail("trust-chromium needs --folder FOLDER, the installation's program folder");
    }
    const InstallConfig install = loadInstallConfig(args.option("--folder"));
    if (!fileExists(install.firefoxCaFile)) return fail("no CA certificate at " + install.firefoxCaFile);
    if (!isExecutableFile(install.certutilPath)) {
        return fail("certutil is not at " + install.certutilPath + " (Debian package libnss3-tools)");
    }
    const std::string database = args.has("--nssdb") ? args.option("--nssdb") : chromiumDatabase();
    std::string error;
    // Progress lines go to standard output as they arrive; the reason for a failure comes back in
    // `error`.
    if (!trustCaInDatabase(
            install.certutilPath, database, install.firefoxCaFile,
            [](const std::string& line) { std::printf("%s\n", line.c_str()); }, error)) {
        return fail(error);
    }
    std::printf("imported %s into %s as \"%s\", trusted for TLS servers; restart Chromium to use it\n",
                install.firefoxCaFile.c_str(), database.c_str(), std::string(kFirefoxCaNickname).c_str());
    return 0;
}

}  // namespace lumivane::admin
