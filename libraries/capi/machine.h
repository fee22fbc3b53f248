// Texts about the machine and the library's own configuration.
#pragma once

#include <string>

namespace lumivane::capi {

// PRETTY_NAME of /etc/os-release, else the kernel's name and release (uname).
std::string osName();
// $HOME, else the password database's home folder.
std::string userHome();
// The hardware address of the first non-loopback interface that has one, as "00-1A-2B-3C-4D-5E";
// empty text when there is none.
std::string macAddress();

// The NSS database folder: store= of [CapiComponent] in the install.ini beside this library
// ("sql:FOLDER", or a bare folder), else $HOME/.pki/nssdb. Without the "sql:" prefix.
std::string storeFolder();
// The folder of the library file (the one the agent copied it from), without a trailing slash.
std::string libraryFolder();

}  // namespace lumivane::capi
