#include "tpm/device_key_files.h"

#include <algorithm>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "tpm/key_formats.h"

namespace lumivane {
namespace {

constexpr size_t kScalarSize = 32;

// OpenSSL keeps failures in a per-thread queue that TLS code on the same worker thread reads
// later; a failed key operation must not leave anything there.
struct ErrorQueueScope {
    ErrorQueueScope() = default;
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
    ~ErrorQueueScope() { ERR_clear_error(); }
};

// Private key text is wiped from memory once it has been used.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Key files are never protected by a pass phrase: refuse to ask for one (the default would
// prompt on the terminal).
int noPassPhrase(char*, int, int, void*) { return -1; }

EvpPkeyPtr generateP256(const KeyLibrary& library) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(library.context(), "EC", library.propertyQuery()));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
    if (EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
    return EvpPkeyPtr(key);
}

// The PEM form of a key: PKCS#8 for a software key, the TPM's wrapped blob for a platform key
// (the tpm2 provider's own encoder writes that).
bool encodePrivateKey(const KeyLibrary& library, EVP_PKEY* key, SecretText& pem) {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio) return false;
    if (PEM_write_bio_PrivateKey_ex(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr,
                                    library.context(), library.propertyQuery()) != 1)
        return false;
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || !data) return false;
    pem.text.assign(data, static_cast<size_t>(size));
    return true;
}

EvpPkeyPtr decodePrivateKey(const KeyLibrary& library, const std::string& pem) {
    const BioPtr bio = memoryBio(pem);
    if (!bio) return nullptr;
    return EvpPkeyPtr(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, noPassPhrase, nullptr,
                                                 library.context(), library.propertyQuery()));
}

// A folder for private keys: made for the owner alone when it does not exist yet; a folder that
// an administrator prepared is taken as it is.
bool prepareKeyFolder(const std::string& folder) {
    if (isDirectory(folder)) return true;
    return makeFolders(folder, 0777) && setFileMode(folder, 0700);
}

std::optional<std::vector<uint8_t>> rawSignature(const unsigned char* der, size_t size) {
    // d2i reads the first DER object only: the tpm2 provider reports the buffer's size rather
    // than the signature's.
    const unsigned char* in = der;
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)));
    if (!sig) return std::nullopt;
    std::vector<uint8_t> raw(2 * kScalarSize);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), kScalarSize) < 0) return std::nullopt;
    if (BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kScalarSize, kScalarSize) < 0)
        return std::nullopt;
    return raw;
}

}  // namespace

std::shared_ptr<KeyLibrary> KeyLibrary::software() {
    return std::shared_ptr<KeyLibrary>(new KeyLibrary());
}

std::shared_ptr<KeyLibrary> KeyLibrary::platform() {
    static std::mutex guard;
    static std::weak_ptr<KeyLibrary> current;
    const std::lock_guard lock(guard);
    if (auto library = current.lock()) return library;

    const ErrorQueueScope errors;
    std::shared_ptr<KeyLibrary> library(new KeyLibrary());
    library->context_.reset(OSSL_LIB_CTX_new());
    if (!library->context_) return nullptr;
    // The tpm2 provider finds its TPM through TPM2OPENSSL_TCTI, or the TSS default device.
    library->tpm2_.reset(OSSL_PROVIDER_load(library->context(), "tpm2"));
    if (!library->tpm2_) return nullptr;
    // The default provider supplies what the tpm2 provider leaves to others (encoders, digests).
    library->default_.reset(OSSL_PROVIDER_load(library->context(), "default"));
    if (!library->default_) return nullptr;
    library->propertyQuery_ = "provider=tpm2";
    current = library;
    return library;
}

OpenSslDeviceKey::OpenSslDeviceKey(std::shared_ptr<KeyLibrary> library, EvpPkeyPtr key)
    : library_(std::move(library)), key_(std::move(key)) {}

OpenSslDeviceKey::~OpenSslDeviceKey() {
    const std::lock_guard lock(library_->mutex());
    const ErrorQueueScope errors;
    key_.reset();
}

std::optional<std::vector<uint8_t>> OpenSslDeviceKey::publicKeyInfo() const {
    const std::lock_guard lock(library_->mutex());
    const ErrorQueueScope errors;
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key_.get(), &der);
    if (size <= 0) return std::nullopt;
    std::vector<uint8_t> info(der, der + size);
    OPENSSL_free(der);
    return info;
}

SignOutcome OpenSslDeviceKey::signDigest(const std::vector<uint8_t>& digest) const {
    const std::lock_guard lock(library_->mutex());
    const ErrorQueueScope errors;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(library_->context(), key_.get(), library_->propertyQuery()));
    size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) <= 0)
        return {SignStage::sizeQuery, {}};
    // The tpm2 provider answers the size query with 0; the key's own maximum is then the size.
    size = std::max(size, static_cast<size_t>(std::max(EVP_PKEY_get_size(key_.get()), 0)));

    std::vector<uint8_t> der;
    try {
        der.resize(size);
    } catch (const std::bad_alloc&) {
        return {SignStage::allocation, {}};
    }
    size_t written = der.size();
    if (EVP_PKEY_sign(ctx.get(), der.data(), &written, digest.data(), digest.size()) <= 0)
        return {SignStage::signing, {}};
    auto raw = rawSignature(der.data(), std::min(written, der.size()));
    if (!raw) return {SignStage::signing, {}};
    return {SignStage::done, std::move(*raw)};
}

std::unique_ptr<KeyProvider> KeyFileProvider::open(KeyProviderKind kind, const std::string& keyFolder,
                                               const std::string& owner) {
    if (!prepareKeyFolder(keyFolder)) return nullptr;
    const bool platform = kind == KeyProviderKind::platform;
    auto library = platform ? KeyLibrary::platform() : KeyLibrary::software();
    if (!library) return nullptr;
    return std::unique_ptr<KeyProvider>(
        new KeyFileProvider(std::move(library), keyFolder, platform ? "tpm-" : "sw-", owner));
}

KeyFileProvider::KeyFileProvider(std::shared_ptr<KeyLibrary> library, std::string folder, std::string prefix,
                         std::string owner)
    : library_(std::move(library)), folder_(std::move(folder)), prefix_(std::move(prefix)), owner_(std::move(owner)) {}

std::string KeyFileProvider::keyFilePath(std::string_view name) const {
    return joinPath(folder_, keyFileName(prefix_, owner_, name));
}

bool KeyFileProvider::createKey(std::string_view name) const {
    SecretText pem;
    {
        const std::lock_guard lock(library_->mutex());
        const ErrorQueueScope errors;
        const EvpPkeyPtr key = generateP256(*library_);
        if (!key || !encodePrivateKey(*library_, key.get(), pem)) return false;
    }
    return writeFileAtomically(keyFilePath(name), pem.text, 0600);
}

std::unique_ptr<DeviceKey> KeyFileProvider::openKey(std::string_view name) const {
    SecretText pem;
    auto content = readWholeFile(keyFilePath(name));
    if (!content) return nullptr;
    pem.text = std::move(*content);
    const std::lock_guard lock(library_->mutex());
    const ErrorQueueScope errors;
    EvpPkeyPtr key = decodePrivateKey(*library_, pem.text);
    if (!key) return nullptr;
    return std::make_unique<OpenSslDeviceKey>(library_, std::move(key));
}

}  // namespace lumivane
