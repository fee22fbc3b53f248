#include "shell/firefox_profiles.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

constexpr std::array<std::string_view, 3> kHomeRoots = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
};

constexpr std::array<std::string_view, 3> kProfileMarkers = {"prefs.js", "cert9.db", "times.json"};

// The XDG rule: a relative $XDG_CONFIG_HOME is ignored.
std::string configHome(const std::string& home) {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    return value && value[0] == '/' ? std::string(value) : joinPath(home, ".config");
}

bool isProfile(const std::string& folder) {
    return isDirectory(folder) && std::any_of(kProfileMarkers.begin(), kProfileMarkers.end(), [&](auto marker) {
               return fileExists(joinPath(folder, marker));
           });
}

}  // namespace

std::vector<std::string> firefoxProfileRoots(const std::string& home) {
    std::vector<std::string> candidates{joinPath(configHome(home), "mozilla/firefox")};
    for (const auto root : kHomeRoots) candidates.push_back(joinPath(home, root));
    std::vector<std::string> roots;
    std::vector<std::string> seen;
    for (const auto& candidate : candidates) {
        const std::string real = isDirectory(candidate) ? realPath(candidate) : std::string();
        if (real.empty() || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        roots.push_back(candidate);
    }
    return roots;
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
