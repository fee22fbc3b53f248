/*
 * Sets up the user's Firefox profiles for the local service: first the override entries, then the
 * CA through certutil. The overload that takes the port gathers the certificate, file paths and
 * profile folders into a FirefoxTrustSetup and hands it to the other, which does the work. The
 * entries are computed once and shared by all profiles. A profile reaches certutil only after its
 * override step returned true.
 */
#include "shell/firefox_trust.h"

#include <algorithm>

#include "app/install_config.h"
#include "app/logger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/firefox_override.h"
#include "shell/firefox_profiles.h"

namespace lumivane {
namespace {

// A new override file is for the user alone: it lists the hosts whose certificates they accept.
constexpr unsigned kNewFileMode = 0600;

// A failed write is only logged. prepareOverrideFile still returns true after it, so certutil runs
// for that profile all the same.
void writeOverrideFile(const std::string& path, const std::string& content, AppLogger& logger) {
    const bool saved = writeFileAtomically(path, content, modeToKeep(path, kNewFileMode));
    logger.logDebug(saved ? "cert_override.txt 檔存檔成功 " : "cert_override.txt 檔存檔失敗");
}

// Brings one profile's override file up to date. False when the existing file cannot be read:
// the profile is then left alone.
bool prepareOverrideFile(const std::string& profile, const std::vector<std::string>& entries, AppLogger& logger) {
    const std::string path = joinPath(profile, kOverrideFileName);
    if (!fileExists(path)) {
        logger.logDebug("建立 Firefox 例外清單檔 cert_override.txt 檔");
        writeOverrideFile(path, newOverrideFile(entries), logger);
        return true;
    }
    const auto content = readWholeFile(path);
    if (!content) return false;
    // No value means that each entry is already there, so the file is not rewritten at every
    // start.
    if (const auto completed = completeOverrideFile(*content, entries)) {
        logger.logDebug("更新 Firefox 例外清單檔 cert_override.txt 檔");
        writeOverrideFile(path, *completed, logger);
    }
    return true;
}

}  // namespace

SpawnRequest certutilRequest(const std::string& certutilPath, const std::string& caFile,
                             const std::string& profileFolder) {
    SpawnRequest request;
    request.program = certutilPath;
    // The trust string has one field each for TLS, e-mail and code signing. C and T trust the CA
    // to issue server and client certificates; a lone c marks a valid CA without that trust.
    request.arguments = {"-A", "-n", std::string(kFirefoxCaNickname), "-i", caFile, "-t", "CT,c,c", "-d", profileFolder};
    // Firefox keeps its certificates in the SQLite form (cert9.db).
    request.environment = {{"NSS_DEFAULT_DB_TYPE", "sql"}};
    return request;
}

void setUpFirefoxTrust(const FirefoxTrustSetup& setup, AppLogger& logger) {
    const std::vector<std::string> entries = overrideEntries(setup.certificateDer, setup.port);
    if (entries.empty()) {
        // Without the certificate there is no fingerprint or database key to write.
        logger.logError("無法取得 localhost 憑證, 略過 Firefox 信任設定");
        return;
    }
    if (setup.profileRoots.empty() && setup.profiles.empty()) {
        logger.logError("執行 FindFirstFile(firefoxProfileSearchPattern, &ffd) 返回 INVALID_HANDLE_VALUE");
        return;
    }
    // Each profile once, however many ways lead to it.
    std::vector<std::string> profiles;
    std::vector<std::string> seen;
    const auto take = [&](const std::string& profile) {
        const std::string real = realPath(profile);
        // A path that cannot be resolved is compared as given, so the profile is still taken.
        const std::string& key = real.empty() ? profile : real;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(key);
        profiles.push_back(profile);
    };
    // Roots go first: a profile that is also named in `setup.profiles` keeps the path found here.
    for (const auto& root : setup.profileRoots) {
        for (const auto& profile : firefoxProfilesIn(root)) take(profile);
    }
    for (const auto& profile : setup.profiles) take(profile);
    const bool haveCertutil = fileExists(setup.certutilPath);
#ifdef _WIN32
    if (!haveCertutil && !profiles.empty()) {
        logger.logDebug("Firefox: no certutil; Firefox takes the CA from the user's Root store (its import of third-party roots)");
    }
#endif
    for (const auto& profile : profiles) {
        if (!prepareOverrideFile(profile, entries, logger)) continue;
        // The result is not looked at, so a failed start does not keep the next profiles from
        // their set-up.
        if (haveCertutil) setup.start(certutilRequest(setup.certutilPath, setup.caFile, profile));
    }
}

void setUpFirefoxTrust(int32_t port, std::string_view certificateDer, const InstallConfig& config,
                       AppLogger& logger) {
    FirefoxTrustSetup setup;
    setup.port = port;
    // An empty view leaves the vector empty; overrideEntries then finds no certificate and the
    // set-up ends before it touches a profile.
    setup.certificateDer.assign(certificateDer.begin(), certificateDer.end());
    setup.certutilPath = config.certutilPath;
    setup.caFile = config.firefoxCaFile;
    setup.profileRoots = firefoxProfileRoots(homeFolder());
#ifdef _WIN32
    if (const std::string folder = windowsFirefoxFolder(); !folder.empty()) setup.profiles = firefoxProfilesFromIni(folder);
#endif
    setUpFirefoxTrust(setup, logger);
}

}  // namespace lumivane
