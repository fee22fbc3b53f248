// lumivane-admin untrust (Linux): takes back the trust that the agent's start and trust-chromium
// gave the browsers of this user: the agent's CA out of every Firefox profile and the user's
// shared NSS database (~/.pki/nssdb), and the agent's certificate exceptions out of each
// profile's cert_override.txt. Run it before removing the agent: a running agent sets Firefox up
// again at its next start.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "admin/installed_folder.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/firefox_override.h"
#include "shell/firefox_trust.h"
#include "shell/nss_trust.h"
#include "trust/regular_file.h"

namespace lumivane::admin {
namespace {

// The file without the lines that are one of `entries` (each compared without its line end);
// nullopt when it holds none of them.
std::optional<std::string> withoutEntries(const std::string& content, const std::vector<std::string>& entries) {
    std::string kept;
    bool removed = false;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string line = content.substr(start, end - start);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        if (std::find(entries.begin(), entries.end(), bare) != entries.end()) {
            removed = true;
        } else {
            kept += line;
        }
        start = end;
    }
    if (!removed) return std::nullopt;
    return kept;
}

}  // namespace

int untrust(const AdminArgs& args) {
    if (!args.positional.empty()) return fail("untrust takes no FILE");
    const InstallConfig install = loadInstallConfig(programFolderOf(args));
    if (!isExecutableFile(install.certutilPath)) {
        return fail("certutil is not at " + install.certutilPath + " (Debian package libnss3-tools)");
    }
    // The exceptions of the installation's certificate on its three ports (none to remove when the
    // user's certificate is gone already).
    std::vector<std::string> entries;
    if (const auto certificate = readRegularFile(install.localCertFile)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(certificate->data());
        entries = overrideEntries(std::span<const uint8_t>(bytes, certificate->size()), firstServicePort(install));
    }
    int failures = 0;
    for (const std::string& profile : firefoxProfileFolders()) {
        if (const int removed = removeCaFromDatabase(install.certutilPath, profile); removed > 0) {
            std::printf("removed \"%s\" from the Firefox profile %s\n", std::string(kFirefoxCaNickname).c_str(),
                        profile.c_str());
        }
        const std::string overrides = joinPath(profile, kOverrideFileName);
        if (entries.empty()) continue;
        const auto content = readWholeFile(overrides);
        if (!content) continue;
        if (const auto rest = withoutEntries(*content, entries)) {
            if (writeFileAtomically(overrides, *rest, modeToKeep(overrides, 0600))) {
                std::printf("removed the agent's certificate exceptions from %s\n", overrides.c_str());
            } else {
                std::fprintf(stderr, "lumivane-admin: cannot write %s\n", overrides.c_str());
                ++failures;
            }
        }
    }
    const std::string database = args.has("--nssdb") ? args.option("--nssdb") : chromiumDatabase();
    if (const int removed = removeCaFromDatabase(install.certutilPath, database); removed > 0) {
        std::printf("removed \"%s\" from %s\n", std::string(kFirefoxCaNickname).c_str(), database.c_str());
    }
    if (failures != 0) return 1;
    std::printf("done; restart the browsers\n");
    return 0;
}

}  // namespace lumivane::admin
