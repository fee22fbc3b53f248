// Where the current user's Firefox profiles live.
#pragma once

#include <string>
#include <vector>

namespace lumivane {

// The folders that hold Firefox profiles, in this order: the XDG configuration folder of newer
// Firefox ($XDG_CONFIG_HOME, else ~/.config, then "mozilla/firefox"), the classic ~/.mozilla/firefox,
// and the snap and flatpak ones. Only those that exist, each real folder once. On Windows: the
// Profiles folder of windowsFirefoxFolder(), when it exists (`home` is not used).
std::vector<std::string> firefoxProfileRoots(const std::string& home);

// The profile folders directly inside `root`, sorted by name: folders whose name does not begin
// with "." and that hold prefs.js, cert9.db or times.json ("Crash Reports" and "Pending Pings"
// hold none of them). Names come from the folder listing, so they are single path components.
std::vector<std::string> firefoxProfilesIn(const std::string& root);

// The profile folders that profiles.ini in `firefoxFolder` names ([Profile0], [Profile1], ...:
// Path, relative to that folder unless IsRelative=0), those that hold a profile, in the file's
// order. Firefox on Windows keeps its profiles where this file says (%APPDATA%\Mozilla\Firefox).
std::vector<std::string> firefoxProfilesFromIni(const std::string& firefoxFolder);

#ifdef _WIN32
// Firefox's folder of the current user on Windows: %APPDATA%\Mozilla\Firefox.
std::string windowsFirefoxFolder();
#endif

}  // namespace lumivane
