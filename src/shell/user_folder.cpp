/*
 * Prepares a user's data folder at the start and makes Chromium trust the CA. Loading the
 * configuration fills a UserFolderStart instead of logging, and logUserFolderStart() writes it out
 * once a logger is at hand. Failures end up as text in `problem` or in the log, and the caller
 * still gets a configuration.
 */
#include "shell/user_folder.h"

#include <cerrno>
#include <cstring>

#include "app/logger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/nss_trust.h"
#include "trust/local_credentials.h"

namespace lumivane {

InstallConfig loadAgentInstallConfig(const std::string& programFolder, UserFolderStart& start) {
    InstallConfig install = loadInstallConfig(programFolder);
    if (!install.perUserData) return install;
    // The mode 0700 goes to a folder made here; one that exists is not touched by this step.
    if (!isDirectory(install.dataFolder) && !makeFolders(install.dataFolder, 0700)) {
        start.problem = "cannot make " + install.dataFolder + ": " + std::strerror(errno);
        return install;
    }
    // Checked before the call below, which can create the files. A certificate without its key
    // counts as no credentials, so success then sets madeCredentials.
    const bool hadCredentials = fileExists(install.localCertFile) && fileExists(install.localKeyFile);
    std::string error;
    const bool made = makeInstallationCredentials(
        install, [&start](const std::string& step) { start.steps.push_back(step); }, error);
    if (!made) start.problem = error;
    start.madeCredentials = made && !hadCredentials;
    // The secret values just set are read back with the rest.
    return start.steps.empty() ? install : loadInstallConfig(programFolder);
}

void logUserFolderStart(const UserFolderStart& start, AppLogger& logger) {
    for (const std::string& step : start.steps) {
        // Steps that begin with "kept " changed nothing and stay out of the log.
        if (!step.starts_with("kept ")) logger.logDebugText("user folder", step);
    }
    if (!start.problem.empty()) logger.logErrorText("user folder", start.problem);
}

void setUpChromiumTrust(const InstallConfig& install, AppLogger& logger) {
    if (!isExecutableFile(install.certutilPath)) {
        logger.logErrorText("Chromium trust: no certutil", install.certutilPath);
        return;
    }
    // Chromium gets the same CA file as Firefox, put into its own database by certutil.
    const std::string database = chromiumDatabase();
    std::string error;
    if (trustCaInDatabase(
            install.certutilPath, database, install.firefoxCaFile,
            [&logger](const std::string& step) { logger.logDebugText("Chromium trust", step); }, error)) {
        logger.logDebugText("Chromium trust: the CA was imported into", database);
    } else {
        logger.logErrorText("Chromium trust", error);
    }
}

}  // namespace lumivane
