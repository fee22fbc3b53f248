#include "shell/firefox_profiles.h"

#include <dirent.h>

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

std::string realFolder(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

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
        const std::string real = isDirectory(candidate) ? realFolder(candidate) : std::string();
        if (real.empty() || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        roots.push_back(candidate);
    }
    return roots;
}

std::vector<std::string> firefoxProfilesIn(const std::string& root) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
    std::vector<std::string> names;
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.front() != '.' && isProfile(joinPath(root, name))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> folders;
    for (const auto& name : names) folders.push_back(joinPath(root, name));
    return folders;
}

}  // namespace lumivane
