// The user's own folder of a per-user installation (install.ini [Install] perUserData=1, as the
// Debian package ships it): one read-only program folder serves every user of the machine, and
// each user's setting.ini, credentials, secret values and device keys are in
// ${XDG_DATA_HOME:-~/.local/share}/lumivane. The agent makes that folder at the user's first
// start. A program folder without the key is its own data folder, as before.
#pragma once

#include <string>
#include <vector>

#include "app/install_config.h"

namespace lumivane {

class AppLogger;

// What the start did to the user's folder, for the log.
struct UserFolderStart {
    bool madeCredentials = false;    // a new CA: the browsers are to trust it
    std::vector<std::string> steps;  // files made and values set
    std::string problem;             // why the folder or its credentials could not be made
};

// The installation's values as the agent uses them. For a per-user installation the data folder
// is made first when missing (mode 0700), with the credentials and the secret values it lacks;
// what the user has already stays.
InstallConfig loadAgentInstallConfig(const std::string& programFolder, UserFolderStart& start);

// Writes the start's steps and problem into the log.
void logUserFolderStart(const UserFolderStart& start, AppLogger& logger);

// The user's shared NSS database (~/.pki/nssdb, made when missing) trusts the installation's CA,
// so that Chromium and Chrome trust the agent; the outcome goes into the log.
void setUpChromiumTrust(const InstallConfig& install, AppLogger& logger);

}  // namespace lumivane
