// Reading of the keys and certificates that the trust checks and the admin tool use.
#pragma once

#include <string>
#include <string_view>

#include "common/openssl_ptr.h"

namespace lumivane {

// A PEM "PUBLIC KEY" (SubjectPublicKeyInfo); null when the file is missing or holds none.
EvpPkeyPtr readPublicKeyPem(const std::string& path);
// A PEM private key (PKCS#8 or traditional), unencrypted; null otherwise.
EvpPkeyPtr readPrivateKeyPem(const std::string& path);
// One certificate in PEM or DER form; null otherwise.
X509Ptr readCertificate(const std::string& path);

// A PEM rendering of a public key.
std::string publicKeyPem(EVP_PKEY* key);

}  // namespace lumivane
