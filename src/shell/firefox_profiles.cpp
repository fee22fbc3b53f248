/*
 * Finds Firefox profile folders by looking at the disk. One step yields the folders that may hold
 * profiles; two others turn such a folder, or a profiles.ini, into a list of profiles. Both lists
 * pass the same marker-file test, so a folder that is named but holds no profile is dropped. A
 * missing folder or file gives an empty list, not an error.
 */
#include "shell/firefox_profiles.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace lumivane {
namespace {

constexpr std::array<std::string_view, 3> kHomeRoots = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
};

constexpr std::array<std::string_view, 3> kProfileMarkers = {"prefs.js", "cert9.db", "times.json"};

#ifndef _WIN32
// The XDG rule: a relative $XDG_CONFIG_HOME is ignored.
std::string configHome(const std::string& home) {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    // Testing the first character also covers an empty variable, which falls back like an unset
    // one.
    return value && value[0] == '/' ? std::string(value) : joinPath(home, ".config");
}
#endif

bool isProfile(const std::string& folder) {
    return isDirectory(folder) && std::any_of(kProfileMarkers.begin(), kProfileMarkers.end(), [&](auto marker) {
               return fileExists(joinPath(folder, marker));
           });
}

}  // namespace

#ifdef _WIN32
std::string windowsFirefoxFolder() {
    const std::string appData = roamingAppDataFolder();
    return appData.empty() ? std::string() : joinPath(appData, "Mozilla\\Firefox");
}

std::vector<std::string> firefoxProfileRoots(const std::string&) {
    const std::string folder = windowsFirefoxFolder();
    const std::string profiles = folder.empty() ? std::string() : joinPath(folder, "Profiles");
    if (profiles.empty() || !isDirectory(profiles)) return {};
    return {profiles};
}
#else
std::vector<std::string> firefoxProfileRoots(const std::string& home) {
    std::vector<std::string> candidates{joinPath(configHome(home), "mozilla/firefox")};
    for (const auto root : kHomeRoots) candidates.push_back(joinPath(home, root));
    std::vector<std::string> roots;
    std::vector<std::string> seen;
    for (const auto& candidate : candidates) {
        // Duplicates are judged by the resolved path, but the path as built is returned. If
        // ~/.mozilla/firefox is a link to the XDG folder, only the XDG path stays, because it is
        // tested first.
        const std::string real = isDirectory(candidate) ? realPath(candidate) : std::string();
        if (real.empty() || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        roots.push_back(candidate);
    }
    return roots;
}
#endif

std::vector<std::string> firefoxProfilesFromIni(const std::string& firefoxFolder) {
    const std::string ini = joinPath(firefoxFolder, "profiles.ini");
    std::vector<std::string> profiles;
    if (!fileExists(ini)) return profiles;
    const ProfileSnapshot snapshot(ini);
    // Firefox numbers the sections from 0 without gaps; a few gaps left by hand are passed over.
    for (int index = 0, missing = 0; missing < 8; ++index) {
        const std::string section = "Profile" + std::to_string(index);
        std::string path = snapshot.getString(section, "Path", "", 4096);
        if (path.empty()) {
            // Eight empty sections in a row end the search. With only Profile0 and Profile2 in the
            // file, Profile1 is one gap, Profile2 resets the count, and Profile10 is the last
            // section read.
            ++missing;
            continue;
        }
        missing = 0;
        if (snapshot.getInt(section, "IsRelative", 1) != 0) path = joinPath(firefoxFolder, path);
        // Paths are compared as text here; setUpFirefoxTrust compares the resolved ones later.
        if (isProfile(path) && std::find(profiles.begin(), profiles.end(), path) == profiles.end()) {
            profiles.push_back(path);
        }
    }
    return profiles;
}

std::vector<std::string> firefoxProfilesIn(const std::string& root) {
    std::vector<std::string> folders;
    for (const auto& name : folderEntries(root).value_or(std::vector<std::string>{})) {
        const std::string folder = joinPath(root, name);
        if (!name.empty() && name.front() != '.' && isProfile(folder)) folders.push_back(folder);
    }
    return folders;
}

}  // namespace lumivane
