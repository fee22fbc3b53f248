// PFX (PKCS#12) files: a private key, its certificate and the certificates of its chain.
#pragma once

#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "error.h"

namespace lumivane::capi {

struct PfxContents {
    EvpPkeyPtr key;
    X509Ptr certificate;              // the certificate of the key
    std::vector<X509Ptr> chain;       // the other certificates in the file
    std::string friendlyName;
};

// Opens a PFX file. Failures: the file ones of readUserFile, damagedPfx (not PKCS#12),
// wrongPassword (the MAC or the decryption fails), pfxWithoutKey (no key or no certificate),
// keyMismatch (no certificate belongs to the key).
PfxContents readPfx(const std::string& path, const std::string& password);
PfxContents parsePfx(const std::string& der, const std::string& password);

// A PFX (DER) with AES-256-CBC and PBKDF2 encryption and a SHA-256 MAC.
std::string makePfx(EVP_PKEY* key, X509* certificate, const std::vector<X509Ptr>& chain,
                    const std::string& password, const std::string& friendlyName);

}  // namespace lumivane::capi
