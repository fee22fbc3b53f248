// Where device keys live: a provider makes and finds the P-256 keys of one owner by name, and a
// key hands out its public key and signs digests. Two kinds exist: keys the agent keeps as files
// in its key folder (device_key_files.h, on systems without a key store of their own) and keys
// in the system's key store (system_keys.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

enum class KeyProviderKind { platform, software };

// Where one signature attempt stopped.
enum class SignStage { done, sizeQuery, allocation, signing };

struct SignOutcome {
    SignStage stage = SignStage::done;
    std::vector<uint8_t> rawRs;  // r then s, 32 bytes each, when done
};

// One loaded key.
class DeviceKey {
public:
    virtual ~DeviceKey() = default;
    // The DER SubjectPublicKeyInfo, nullopt when it cannot be had.
    virtual std::optional<std::vector<uint8_t>> publicKeyInfo() const = 0;
    // ECDSA over a SHA-256 digest.
    virtual SignOutcome signDigest(const std::vector<uint8_t>& digest) const = 0;
};

// One opened provider, for the keys of one owner: the same name names different keys for two
// owners, and for the two provider kinds.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    // Makes a fresh key and puts it in place of any key of the name; false when it cannot.
    virtual bool createKey(std::string_view name) const = 0;
    // nullptr when no key of the name exists or it cannot be loaded.
    virtual std::unique_ptr<DeviceKey> openKey(std::string_view name) const = 0;
};

// Opens the provider of a kind for an owner's keys; nullptr when it cannot be opened.
using KeyProviderOpener =
    std::function<std::unique_ptr<KeyProvider>(KeyProviderKind kind, const std::string& owner)>;

// This system's providers: its own key store where it has one, otherwise key files in
// `keyFolder`.
KeyProviderOpener systemKeyProviders(std::string keyFolder);

}  // namespace lumivane
