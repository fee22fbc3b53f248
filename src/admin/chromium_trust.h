// lumivane-admin trust-chromium: makes Chromium on Linux trust the installation's localhost
// certificate. Chromium (and other NSS programs) read extra trust anchors from the user's shared
// NSS database, ~/.pki/nssdb; the installation's CA goes there, as an installer puts it into the
// system store on other platforms.
#pragma once

#include "admin/admin_args.h"

namespace lumivane::admin {

// trust-chromium --folder FOLDER [--nssdb DIR]: imports install.ini's CA file (firefoxCaFile)
// with certutil (certutilPath) as a trusted SSL CA ("C,,"), creating the database when missing.
// The CA's nickname is the one the Firefox set-up gives it.
int trustChromium(const AdminArgs& args);

}  // namespace lumivane::admin
