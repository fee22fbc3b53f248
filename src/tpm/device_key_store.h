// A web page's device-bound signing key: persisted ECDSA P-256 keys made and chosen by name in
// one of two providers, a public key handed out as Base64 text, and texts signed with SHA-256
// into Base64 DER signatures. One store belongs to each TPM session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tpm/key_provider.h"

namespace lumivane {

// Result codes of the store, as the page receives them.
namespace keyResult {
inline constexpr int32_t done = 0;
inline constexpr int32_t platformProviderDisabled = 1001;
inline constexpr int32_t unknownProvider = 1002;
inline constexpr int32_t outOfMemory = 1003;
inline constexpr int32_t signatureEncoding = 2001;
inline constexpr int32_t providerUnavailable = 2003;
inline constexpr int32_t keyNotReplaced = 2004;
inline constexpr int32_t keyUnavailable = 2005;
inline constexpr int32_t digestFailed = 2006;
inline constexpr int32_t publicKeyEncoding = 4001;
}  // namespace keyResult

// Provider choices of openProvider.
inline constexpr int32_t kPlatformProviderChoice = 0;
inline constexpr int32_t kSoftwareProviderChoice = 1;

struct DeviceKeyStoreOptions {
    std::string keyFolder;
    bool platformProviderEnabled = false;  // install.ini's platformKeyProvider
};

class DeviceKeyStore {
public:
    // `keyOwner`: whose keys the store makes and finds, the identity of the session's owner. Key
    // names are looked up within it, so that no page reaches the keys of another. Empty: the keys
    // of no owner, as files were named before keys had owners. `providers`: where keys live;
    // empty: this system's providers (systemKeyProviders of the key folder).
    explicit DeviceKeyStore(DeviceKeyStoreOptions options, std::string keyOwner = {},
                            KeyProviderOpener providers = {});
    ~DeviceKeyStore();
    DeviceKeyStore(const DeviceKeyStore&) = delete;
    DeviceKeyStore& operator=(const DeviceKeyStore&) = delete;

    // Each returns a keyResult code and never throws.
    int32_t openProvider(int32_t choice);
    int32_t createKey(std::string_view name);
    int32_t selectSignerKey(std::string_view name);
    int32_t signData(std::string_view data);

    std::string publicKey() const { return publicKeyText_; }
    std::string signature() const { return signatureText_; }

private:
    int32_t openProviderOrThrow(int32_t choice);
    int32_t createKeyOrThrow(std::string_view name);
    int32_t selectSignerKeyOrThrow(std::string_view name);
    int32_t signDataOrThrow(std::string_view data);
    int32_t exportPublicKey(std::string_view name);
    int32_t exportPublicKey(const DeviceKey& key);
    std::unique_ptr<DeviceKey> openKey(std::string_view name) const;

    DeviceKeyStoreOptions options_;
    std::string keyOwner_;
    KeyProviderOpener providers_;
    // Declared before the keys it made, so that they are released first.
    std::unique_ptr<KeyProvider> provider_;
    std::unique_ptr<DeviceKey> signer_;
    std::string publicKeyText_;
    std::string signatureText_;
};

}  // namespace lumivane
