// The chosen signer and the operations that need its key, wherever the key lives: in memory for
// a signer taken from a PFX file, in the store for one chosen there.
#pragma once

#include <functional>
#include <string>

#include "common/openssl_ptr.h"
#include "pfx.h"
#include "state.h"
#include "store.h"

namespace lumivane::capi {

// Makes the PFX's key and certificate the signer (and the described certificate).
void choosePfxSigner(PfxContents contents, const std::string& path);
// Makes a store entry the signer.
void chooseStoreSigner(const StoreEntry& entry);

// Runs `use` with an OpenSSL key that signs as the chosen signer and its certificate.
// Failure(noSigner) when none is chosen.
std::string withSigningKey(const std::function<std::string(EVP_PKEY*, X509*)>& use);
// Runs `use` with the signer's private key itself (for decryption).
std::string withPrivateKey(const std::function<std::string(EVP_PKEY*, X509*)>& use);
// The signer's certificate; Failure(noSigner) when none is chosen.
X509* signerCertificate();

// The described certificate; Failure(noCertificate) when there is none.
X509* describedCertificate();
void describe(X509* certificate);

}  // namespace lumivane::capi
