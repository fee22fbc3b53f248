// Values of the installation that are not user settings: read from install.ini in the program
// folder (section [Install]); every key has a documented default. Relative paths are taken
// from the program folder, those of the user's own files (credentials, key folder) from the data
// folder, which is the program folder unless the installation is per user. The agent never
// writes this file. Its file keys (credentials, the
// component list's key and signers, keyFolder, certutilPath, firefoxCaFile) are paths that the
// installation chooses, absolute ones included, so they are taken as given: only the settings
// that the agent puts into a file name of its own (setting.ini's InstallDir) are checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

struct InstallConfig {
    std::string programFolder;
    // [Install] perUserData=1: one installed copy (a package) serves every user of the machine.
    // The program folder is then read-only to the agent, and each user's own files (setting.ini,
    // the credentials, the user's secret values in an install.ini of its own, the key folder) are
    // in `dataFolder`, ${XDG_DATA_HOME:-~/.local/share}/lumivane. Otherwise `dataFolder` is the
    // program folder.
    bool perUserData = false;
    std::string dataFolder;
    // 64 hex digits: the AES-256 key of the enciphered server-authentication code in setting.ini.
    std::string settingKey;
    std::string localCertFile;      // DER certificate of https://localhost
    std::string localKeyFile;       // PKCS#8 DER key of that certificate
    std::string componentListKey;   // PEM public key that opens Lumivane.ini
    // The file whose bytes key the digests of Lumivane.ini (componentListBinding=); empty: the
    // localhost certificate, so that a list belongs to one installation. A per-user installation
    // names a file of the program folder instead, as each user has a certificate of its own.
    std::string componentListBinding;
    std::string trustAnchorsFile;   // PEM certificates that component signatures must chain to
    std::vector<std::string> signedLibraryNames;
    std::vector<std::string> acceptedIssuerNames;
    std::string defaultPin;             // 16 hex digits: the token's default PIN check
    std::string defaultServerAuthCode;  // used while setting.ini holds no enciphered code
    std::string symCryptText;           // fixed eight-character text of the token's SymEncrypt/SymDecrypt
    bool platformKeyProvider = false;   // whether device keys may use the TPM
    std::string keyFolder;              // where device keys are kept
    std::string certutilPath;
    std::string firefoxCaFile;          // the CA that Firefox profiles are told to trust
    // Whether a session answers only requests of the origin that opened it.
    bool bindSessionsToOrigin = true;
    int32_t maxSessionsPerOrigin = 64;  // open sessions of one origin
    int32_t maxSessions = 1024;         // open sessions in all
    // Largest request body in bytes; a larger one is refused (413 when its length is declared).
    int32_t maxBodyBytes = 64 << 20;
    // [Sites] allowed=: origins that may use the agent without asking the user, separated by
    // blanks.
    std::vector<std::string> allowedSites;
    // [Consent] unattended=allow: with no desktop to ask in, operations on the user's keys and
    // files go on without a confirmation (unattended test machines only).
    bool unattendedConsent = false;
    // [Consent] timeoutSeconds=: how long a question waits for the user's answer.
    int32_t consentTimeoutSeconds = 60;
};

InstallConfig loadInstallConfig(const std::string& programFolder);

// The data folder of a per-user installation for the current user:
// ${XDG_DATA_HOME:-~/.local/share}/lumivane (a relative $XDG_DATA_HOME is ignored).
std::string perUserDataFolder();

// The secret values that a per-user installation keeps in the user's own install.ini, in its
// [Install] section: settingKey, defaultServerAuthCode, symCryptText.
inline constexpr std::string_view kUserSecretKeys[] = {"settingKey", "defaultServerAuthCode", "symCryptText"};

}  // namespace lumivane
