// The credentials of one installation: a local CA that may only vouch for localhost and
// 127.0.0.1, and the localhost certificate and key that the HTTPS service presents. The CA's
// private key signs the one certificate and is then dropped, so nothing can issue another
// certificate under that CA. Also the installation's own secret values of install.ini.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumivane {

struct LocalCredentials {
    std::string caCertificatePem;  // for the browsers' trust stores (firefoxCaFile)
    std::string certificateDer;    // localCertFile
    std::string privateKeyDer;     // localKeyFile: PKCS#8, unencrypted
};

// Fresh credentials (RSA 2048, SHA-256, ten years); nullopt when OpenSSL fails.
std::optional<LocalCredentials> makeLocalCredentials();

// Fresh secret values of install.ini, from the system's strong random source.
struct InstallSecrets {
    std::string settingKey;             // 64 upper-case hex digits
    std::string defaultServerAuthCode;  // XXXXXXXX-HHHH-HHHH-HHHH (8 of A-Z0-9, then hex)
    std::string symCryptText;           // 8 of A-Za-z0-9
};
InstallSecrets makeInstallSecrets();

struct InstallConfig;

// Makes what is missing of an installation's credentials (install.localCertFile, localKeyFile and
// firefoxCaFile) and secret values (settingKey, defaultServerAuthCode, symCryptText where empty),
// the secrets written into install.ini of its data folder (the user's own one, mode 0600, for a
// per-user installation). What is there stays: the browsers already trust its CA and servers know
// its code. `report` gets each step ("wrote PATH", "kept CERT and KEY", "set KEY in INI"). False,
// with `error`, when something cannot be made or written.
bool makeInstallationCredentials(const InstallConfig& install, const std::function<void(const std::string&)>& report,
                                 std::string& error);

}  // namespace lumivane
