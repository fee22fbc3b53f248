#include "trust/key_files.h"

#include <openssl/pem.h>

#include "trust/regular_file.h"

namespace lumivane {
namespace {

BioPtr memoryBio(std::string_view bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string{};
}

template <typename Write>
std::string renderPem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    return bioText(bio.get());
}

}  // namespace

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
    bio = memoryBio(*bytes);
    return X509Ptr(bio ? d2i_X509_bio(bio.get(), nullptr) : nullptr);
}

std::string publicKeyPem(EVP_PKEY* key) {
    return renderPem([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string privateKeyPem(EVP_PKEY* key) {
    return renderPem([key](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

}  // namespace lumivane
