// The system's own store of persisted signing keys, where the system has one (Windows: a CNG key
// storage provider). Its keys are ECDSA P-256 keys kept under a name for the current user; they
// never leave the store: the public key is exported and digests are signed inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumivane {

// The stores a device key can live in: the platform's (keys inside a TPM) or the software one.
enum class SystemKeyStorageKind { platform, software };

// One opened key of the store.
class StoredKey {
public:
    virtual ~StoredKey() = default;
    // The public key as the store exports it, an ECC public blob: a 32-bit magic, the length of
    // one coordinate as a 32-bit little-endian number, X, then Y. nullopt when it cannot export.
    virtual std::optional<std::vector<uint8_t>> publicBlob() const = 0;
    // How many bytes a signature of `digest` needs; nullopt when the store does not say.
    virtual std::optional<size_t> signatureSize(std::span<const uint8_t> digest) const = 0;
    // Signs `digest` into `signature` as the raw r then s; the bytes written, nullopt on failure.
    virtual std::optional<size_t> sign(std::span<const uint8_t> digest, std::span<uint8_t> signature) const = 0;
};

enum class KeyDeletion { deleted, absent, failed };

class SystemKeyStorage {
public:
    virtual ~SystemKeyStorage() = default;
    // nullptr when no key of the name exists or it cannot be opened.
    virtual std::unique_ptr<StoredKey> openKey(std::string_view name) const = 0;
    // Deletes the persisted key of the name, if there is one.
    virtual KeyDeletion deleteKey(std::string_view name) const = 0;
    // Makes and persists a new P-256 key of the name (none of the name may exist); nullptr when
    // it cannot.
    virtual std::unique_ptr<StoredKey> createKey(std::string_view name) const = 0;
};

// Whether this system keeps device keys in a store of its own. When it does not (Linux), the
// agent keeps them as files in its key folder.
bool systemKeepsDeviceKeys();

// The system's store of the kind; nullptr when it cannot be opened or the system has none.
std::unique_ptr<SystemKeyStorage> openSystemKeyStorage(SystemKeyStorageKind kind);

}  // namespace lumivane
