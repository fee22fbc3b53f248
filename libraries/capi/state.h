// What the component keeps between calls: the last error, the chosen signer, the paths of the
// last PFX files, the requests waiting for their certificates and the key settings. One state per
// loaded copy of the library, used under one lock by every export; the agent loads a copy per
// session, so no session sees another's signer, results or file names.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/openssl_ptr.h"
#include "error.h"

namespace lumivane::capi {

struct Signer {
    X509Ptr certificate;
    EvpPkeyPtr key;                  // a PFX signer's key; null for a store signer
    std::vector<unsigned char> id;   // a store signer: CKA_ID shared by its certificate and key
    bool fromStore() const { return !key; }
};

struct State {
    // GetErrorCode / GetErrorMsg, GetCapiErrorCode / GetCapiErrorMsg.
    int32_t errorCode = 0;
    std::string errorMessage;
    int32_t capiCode = 0;
    std::string capiMessage;

    std::string importedPfxPath, exportedPfxPath, signerPfxPath;
    std::string defaultPfxFileName;
    int32_t minPasswordLength = 0, maxPasswordLength = 0;  // 0, 0: any length

    bool hasSigner = false;
    Signer signer;
    X509Ptr described;  // what the GetCert... texts describe

    std::string csrForSign, csrForEncrypt;  // Base64 DER of the last requests
    std::string returnedCertificate;        // Base64 DER of the last accepted certificate

    // Key generation and signature settings (CAPI_Set... exports).
    int32_t keyBits = 2048;
    int32_t genKeyFlags = 1;  // bit 0: new keys can be exported to a PFX file
    int32_t keySpec = 1;
    int32_t providerType = 1;
    std::string providerName;
    int32_t hashAlgorithm = 0;  // 0: SHA-256

    void clearSigner() {
        hasSigner = false;
        signer = Signer{};
    }
};

// The library's single state and the lock that every export holds while it runs.
State& state();
std::mutex& stateLock();

}  // namespace lumivane::capi
