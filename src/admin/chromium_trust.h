// lumivane-admin trust-chromium: makes Chromium on Linux trust the installation's localhost
// certificate. Chromium (and other NSS programs) read extra trust anchors from the user's shared
// NSS database, ~/.pki/nssdb; the installation's CA goes there, as an installer puts it into the
// system store on other platforms.
#pragma once

#include <string_view>

#include "admin/admin_args.h"

namespace lumivane::admin {

// The nickname of the CA in the database; the Firefox set-up uses the same one.
inline constexpr std::string_view kChromiumCaNickname = "VESK_SSLCA";

// trust-chromium --folder FOLDER [--nssdb DIR]: imports install.ini's CA file (firefoxCaFile)
// with certutil (certutilPath) as a trusted SSL CA ("C,,"), creating the database when missing.
int trustChromium(const AdminArgs& args);

}  // namespace lumivane::admin
