// lumivane-admin trust-windows and untrust: the installation's CA put into, and taken out of, the
// places the user's browsers trust. The installer runs trust-windows, the uninstaller untrust.
#pragma once

#include <string>

#include "admin/admin_args.h"

namespace lumivane::admin {

// trust-windows --folder FOLDER: install.ini's CA file (firefoxCaFile) into the current user's
// Root store (Windows only; elsewhere it fails saying so).
int trustWindows(const AdminArgs& args);

// untrust --folder FOLDER [--nssdb DIR]: the CA out of the current user's Root store (Windows),
// and the CA's nickname out of the user's Firefox profiles and the shared NSS database
// (default ~/.pki/nssdb) with certutil (certutilPath of install.ini), where certutil is there.
#ifdef _WIN32
int untrust(const AdminArgs& args);
#endif

// The NSS part of untrust (untrust_nss.cpp): removes the nickname from each database that holds
// it, printing what it did; false when certutil failed on a database that holds it.
bool removeFromNssDatabases(const std::string& certutil, const std::string& nickname,
                            const std::string& sharedDatabase);

}  // namespace lumivane::admin
