// The credentials of one installation: a local CA that may only vouch for localhost and
// 127.0.0.1, and the localhost certificate and key that the HTTPS service presents. The CA's
// private key signs the one certificate and is then dropped, so nothing can issue another
// certificate under that CA. Also the installation's own secret values of install.ini.
#pragma once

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

}  // namespace lumivane
