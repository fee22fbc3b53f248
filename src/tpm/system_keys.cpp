/*
 * Adapts the system's key storage to the KeyProvider and DeviceKey interfaces. Creating and
 * opening derive the store name from owner and name in the same way, so a key made for a pair is
 * found again through it. An opened key is wrapped in a SystemDeviceKey, which turns the store's
 * public blob into DER and has the store sign digests, reporting the stage where an attempt
 * stopped.
 */
#include "tpm/system_keys.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "tpm/key_formats.h"

namespace lumivane {
namespace {

// The blob's header: the magic of an ECDSA P-256 public key ("ECS1" read as a little-endian
// number), then the length of one coordinate.
constexpr uint8_t kP256PublicMagic[] = {'E', 'C', 'S', '1'};
constexpr size_t kCoordinateSize = 32;
constexpr size_t kBlobHeaderSize = 8;

// Store names of the agent's keys begin with this, so that they stand apart from other
// programs' keys in the user's store.
constexpr std::string_view kStoreNamePrefix = "lumivane-";

uint32_t littleEndian32(std::span<const uint8_t> bytes) {
    // The last byte is widened before its shift, as 0x80 or more moved up by 24 would not fit a
    // signed int. Bytes 20 00 00 00 (hex) give 32. The span must hold at least four bytes.
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

class SystemDeviceKey final : public DeviceKey {
public:
    explicit SystemDeviceKey(std::unique_ptr<StoredKey> key) : key_(std::move(key)) {}

    std::optional<std::vector<uint8_t>> publicKeyInfo() const override {
        const auto blob = key_->publicBlob();
        if (!blob) return std::nullopt;
        return publicKeyInfoFromBlob(*blob);
    }

    SignOutcome signDigest(const std::vector<uint8_t>& digest) const override {
        const auto size = key_->signatureSize(digest);
        if (!size) return {SignStage::sizeQuery, {}};
        std::vector<uint8_t> signature;
        try {
            signature.resize(*size);
        } catch (const std::bad_alloc&) {
            return {SignStage::allocation, {}};
        } catch (const std::length_error&) {
            return {SignStage::allocation, {}};
        }
        const auto written = key_->sign(digest, signature);
        // A signature counts only at 64 bytes, r and s of 32 each, which is the one length
        // ecdsaSignatureDer accepts.
        if (!written || *written != 2 * kCoordinateSize) return {SignStage::signing, {}};
        signature.resize(*written);
        return {SignStage::done, std::move(signature)};
    }

private:
    std::unique_ptr<StoredKey> key_;
};

}  // namespace

std::optional<std::vector<uint8_t>> publicKeyInfoFromBlob(std::span<const uint8_t> blob) {
    // 8 header bytes and two 32-byte coordinates make 72. This comes first because the reads below
    // rely on that length.
    if (blob.size() != kBlobHeaderSize + 2 * kCoordinateSize) return std::nullopt;
    if (!std::equal(std::begin(kP256PublicMagic), std::end(kP256PublicMagic), blob.begin())) return std::nullopt;
    if (littleEndian32(blob.subspan(4, 4)) != kCoordinateSize) return std::nullopt;
    std::vector<uint8_t> info(kP256PublicKeyInfoPrefix.begin(), kP256PublicKeyInfoPrefix.end());
    // The prefix ends with the point form 04, so X and Y follow it directly: 27 + 64 = 91 bytes.
    info.insert(info.end(), blob.begin() + kBlobHeaderSize, blob.end());
    return info;
}

std::unique_ptr<KeyProvider> SystemKeyProvider::open(std::unique_ptr<SystemKeyStorage> storage, std::string owner) {
    if (!storage) return nullptr;
    return std::unique_ptr<KeyProvider>(new SystemKeyProvider(std::move(storage), std::move(owner)));
}

SystemKeyProvider::SystemKeyProvider(std::unique_ptr<SystemKeyStorage> storage, std::string owner)
    : storage_(std::move(storage)), owner_(std::move(owner)) {}

std::string systemKeyStoreName(std::string_view owner, std::string_view name) {
    return keyStoreName(kStoreNamePrefix, owner, name);
}

bool SystemKeyProvider::createKey(std::string_view name) const {
    const std::string stored = systemKeyStoreName(owner_, name);
    // Only a failed deletion stops here; any other outcome goes on to creation. The new key's
    // handle is dropped at once, and openKey later loads the key by its name.
    if (storage_->deleteKey(stored) == KeyDeletion::failed) return false;
    return storage_->createKey(stored) != nullptr;
}

std::unique_ptr<DeviceKey> SystemKeyProvider::openKey(std::string_view name) const {
    auto key = storage_->openKey(systemKeyStoreName(owner_, name));
    if (!key) return nullptr;
    return std::make_unique<SystemDeviceKey>(std::move(key));
}

}  // namespace lumivane
