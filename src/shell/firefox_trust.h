// Makes every Firefox profile of the user trust the agent's https://localhost, in two ways:
// certificate-override entries for the three service ports in the profile's cert_override.txt,
// and the installation's CA imported into the profile's NSS database by certutil.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace lumivane {

class AppLogger;
struct InstallConfig;

inline constexpr std::string_view kFirefoxCaNickname = "VESK_SSLCA";

struct FirefoxTrustSetup {
    int32_t port = 0;                     // the first service port
    std::vector<uint8_t> certificateDer;  // the localhost certificate; empty when none was loaded
    std::string certutilPath;
    std::string caFile;
    std::vector<std::string> profileRoots;  // folders holding profiles (firefoxProfileRoots)
    std::vector<std::string> profiles;      // profile folders named elsewhere (profiles.ini on Windows)
    // Starts certutil without waiting for it; tests put a recorder here.
    std::function<bool(const SpawnRequest&)> start = [](const SpawnRequest& r) { return startDetached(r).has_value(); };
};

// certutil adding the CA with trust CT,c,c to the SQLite database of `profileFolder`.
SpawnRequest certutilRequest(const std::string& certutilPath, const std::string& caFile,
                             const std::string& profileFolder);

void setUpFirefoxTrust(const FirefoxTrustSetup& setup, AppLogger& logger);

// The set-up as the main frame runs it: the profiles of the current user's home folder (on
// Windows those of %APPDATA%\Mozilla\Firefox and its profiles.ini), and certutil and the CA
// file named by install.ini. Where no certutil is installed on Windows, Firefox takes the CA from
// the user's Root store (its import of third-party roots), which the log says once per start.
void setUpFirefoxTrust(int32_t port, std::string_view certificateDer, const InstallConfig& config,
                       AppLogger& logger);

}  // namespace lumivane
