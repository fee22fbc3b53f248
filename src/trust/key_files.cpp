/*
 * Reads each key or certificate file whole and lets OpenSSL decode it from memory; a file that
 * cannot be read and one that does not decode both give null, so callers cannot tell the two
 * apart.
 */
#include "trust/key_files.h"

#include <openssl/pem.h>

#include "trust/regular_file.h"

namespace lumivane {
EvpPkeyPtr readPublicKeyPem(const std::string& path) {
    const auto text = readRegularFile(path);
    if (!text) return nullptr;
    auto bio = memoryBio(*text);
    return EvpPkeyPtr(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr readPrivateKeyPem(const std::string& path) {
    const auto text = readRegularFile(path);
    if (!text) return nullptr;
    auto bio = memoryBio(*text);
    // An empty passphrase callback: an encrypted key is refused rather than prompted for.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    return EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
}

X509Ptr readCertificate(const std::string& path) {
    const auto bytes = readRegularFile(path);
    if (!bytes) return nullptr;
    auto bio = memoryBio(*bytes);
    if (!bio) return nullptr;
    if (X509* pem = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) return X509Ptr(pem);
    // The PEM attempt has consumed the first BIO, so the DER attempt needs a new one over the same
    // bytes.
    bio = memoryBio(*bytes);
    return X509Ptr(bio ? d2i_X509_bio(bio.get(), nullptr) : nullptr);
}

std::string publicKeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // An empty string stands for failure.
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
    return bioBytes(bio.get());
}

}  // namespace lumivane
