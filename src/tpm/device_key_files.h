// Device keys kept as files, on systems without a key store of their own: P-256 keys made and
// used through OpenSSL, each kept as one file in the key folder. The software provider uses
// OpenSSL's own EC code and keeps the private key in its file; the platform provider uses a
// TPM 2.0 through OpenSSL's tpm2 provider, and its file holds only the TPM-wrapped key blob.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/provider.h>

#include "common/openssl_ptr.h"
#include "tpm/key_provider.h"

namespace lumivane {

// An OpenSSL library context that makes and uses device keys. Every call that reaches a TPM
// holds `mutex`: one TPM connection serves all sessions of the process, one request at a time.
class KeyLibrary {
public:
    // OpenSSL's default context.
    static std::shared_ptr<KeyLibrary> software();
    // A context with the tpm2 provider, shared while anyone holds it; nullptr when the provider
    // cannot be loaded (not installed, or no TPM answers).
    static std::shared_ptr<KeyLibrary> platform();

    OSSL_LIB_CTX* context() const { return context_.get(); }
    const char* propertyQuery() const { return propertyQuery_.empty() ? nullptr : propertyQuery_.c_str(); }
    std::mutex& mutex() const { return mutex_; }

    KeyLibrary(const KeyLibrary&) = delete;
    KeyLibrary& operator=(const KeyLibrary&) = delete;
    ~KeyLibrary() = default;

private:
    KeyLibrary() = default;
    static void unloadProvider(OSSL_PROVIDER* p) { OSSL_PROVIDER_unload(p); }
    using LibCtxPtr = OpenSslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
    using ProviderPtr = OpenSslPtr<OSSL_PROVIDER, unloadProvider>;

    // Declared first so that the providers are unloaded before their context is freed.
    LibCtxPtr context_;
    ProviderPtr tpm2_;
    ProviderPtr default_;
    std::string propertyQuery_;
    mutable std::mutex mutex_;
};

// One key loaded from its file. It keeps its library alive, and frees the key under the
// library's lock.
class OpenSslDeviceKey final : public DeviceKey {
public:
    OpenSslDeviceKey(std::shared_ptr<KeyLibrary> library, EvpPkeyPtr key);
    ~OpenSslDeviceKey() override;
    OpenSslDeviceKey(const OpenSslDeviceKey&) = delete;
    OpenSslDeviceKey& operator=(const OpenSslDeviceKey&) = delete;

    std::optional<std::vector<uint8_t>> publicKeyInfo() const override;
    SignOutcome signDigest(const std::vector<uint8_t>& digest) const override;

private:
    std::shared_ptr<KeyLibrary> library_;
    EvpPkeyPtr key_;
};

// One opened provider: a key library and the key folder, with the file-name prefix that keeps
// the two providers' keys apart (the same name may name one key in each), for the keys of one
// owner (see keyFileName).
class KeyFileProvider final : public KeyProvider {
public:
    // nullptr when the key folder cannot be made or the library cannot be loaded.
    static std::unique_ptr<KeyProvider> open(KeyProviderKind kind, const std::string& keyFolder,
                                             const std::string& owner = {});

    bool createKey(std::string_view name) const override;
    std::unique_ptr<DeviceKey> openKey(std::string_view name) const override;

    std::string keyFilePath(std::string_view name) const;

private:
    KeyFileProvider(std::shared_ptr<KeyLibrary> library, std::string folder, std::string prefix, std::string owner);
    std::shared_ptr<KeyLibrary> library_;
    std::string folder_;
    std::string prefix_;
    std::string owner_;
};

}  // namespace lumivane
