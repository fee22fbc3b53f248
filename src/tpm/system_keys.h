// Device keys in the system's own key store (platform/key_storage.h): each owner's key of a name
// is kept under a store name made from the owner and the name, its public key comes out of the
// store as an ECC public blob, and its signatures as raw r and s.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/key_storage.h"
#include "tpm/key_provider.h"

namespace lumivane {

class SystemKeyProvider final : public KeyProvider {
public:
    // nullptr when `storage` is.
    static std::unique_ptr<KeyProvider> open(std::unique_ptr<SystemKeyStorage> storage, std::string owner);

    // Deletes a key of the name before it makes the new one: a key that cannot be deleted is
    // kept, and nothing is made.
    bool createKey(std::string_view name) const override;
    std::unique_ptr<DeviceKey> openKey(std::string_view name) const override;

private:
    SystemKeyProvider(std::unique_ptr<SystemKeyStorage> storage, std::string owner);
    std::unique_ptr<SystemKeyStorage> storage_;
    std::string owner_;
};

// The name the store knows the key `name` of `owner` by: "lumivane-", then the owner's digest
// and the name in hexadecimal (keyStoreName).
std::string systemKeyStoreName(std::string_view owner, std::string_view name);

// The DER SubjectPublicKeyInfo of a P-256 public key in the store's blob form; nullopt when the
// blob is not an ECDSA P-256 public key (magic "ECS1", 32-byte coordinates).
std::optional<std::vector<uint8_t>> publicKeyInfoFromBlob(std::span<const uint8_t> blob);

}  // namespace lumivane
