// Device keys in a CNG key storage provider through NCrypt: the software provider, or the
// platform provider that keeps its keys inside the TPM.
#include "platform/key_storage.h"

#include <windows.h>

#include <ncrypt.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "platform/windows/wide.h"

namespace lumivane {
namespace {

constexpr wchar_t kPlatformProvider[] = L"Microsoft Platform Crypto Provider";
constexpr wchar_t kSoftwareProvider[] = L"Microsoft Software Key Storage Provider";
constexpr wchar_t kKeyAlgorithm[] = L"ECDSA_P256";
constexpr wchar_t kPublicBlobType[] = L"ECCPUBLICBLOB";

// Keys are the current user's (no machine-key flag): a machine-wide key would share one name
// space among every user of the machine, and its access would rest on the provider's default
// rights rather than on the user's own profile.
constexpr DWORD kKeyFlags = 0;

// An owned NCrypt provider or key handle.
class NCryptObject {
public:
    NCryptObject() = default;
    explicit NCryptObject(NCRYPT_HANDLE handle) : handle_(handle) {}
    ~NCryptObject() { reset(); }
    NCryptObject(NCryptObject&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
    NCryptObject& operator=(NCryptObject&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, 0);
        }
        return *this;
    }
    NCryptObject(const NCryptObject&) = delete;
    NCryptObject& operator=(const NCryptObject&) = delete;

    NCRYPT_HANDLE get() const { return handle_; }
    NCRYPT_HANDLE* out() {
        reset();
        return &handle_;
    }
    NCRYPT_HANDLE release() { return std::exchange(handle_, 0); }
    void reset() {
        if (handle_) NCryptFreeObject(handle_);
        handle_ = 0;
    }

private:
    NCRYPT_HANDLE handle_ = 0;
};

// NCrypt takes sizes as 32-bit numbers.
bool fitsDword(size_t size) { return size <= std::numeric_limits<DWORD>::max(); }

using SharedProvider = std::shared_ptr<const NCryptObject>;

// A key keeps its provider open: a page may open another provider while it still signs with
// a key of the first.
class NCryptKey final : public StoredKey {
public:
    NCryptKey(SharedProvider provider, NCryptObject key) : provider_(std::move(provider)), key_(std::move(key)) {}

    std::optional<std::vector<uint8_t>> publicBlob() const override {
        DWORD size = 0;
        if (NCryptExportKey(key_.get(), 0, kPublicBlobType, nullptr, nullptr, 0, &size, 0) != ERROR_SUCCESS)
            return std::nullopt;
        std::vector<uint8_t> blob(size);
        if (NCryptExportKey(key_.get(), 0, kPublicBlobType, nullptr, blob.data(), size, &size, 0) != ERROR_SUCCESS)
            return std::nullopt;
        blob.resize(std::min<size_t>(size, blob.size()));
        return blob;
    }

    std::optional<size_t> signatureSize(std::span<const uint8_t> digest) const override {
        if (!fitsDword(digest.size())) return std::nullopt;
        DWORD size = 0;
        if (NCryptSignHash(key_.get(), nullptr, const_cast<PBYTE>(digest.data()), static_cast<DWORD>(digest.size()),
                           nullptr, 0, &size, 0) != ERROR_SUCCESS)
            return std::nullopt;
        return size;
    }

    std::optional<size_t> sign(std::span<const uint8_t> digest, std::span<uint8_t> signature) const override {
        if (!fitsDword(digest.size()) || !fitsDword(signature.size())) return std::nullopt;
        DWORD written = 0;
        if (NCryptSignHash(key_.get(), nullptr, const_cast<PBYTE>(digest.data()), static_cast<DWORD>(digest.size()),
                           signature.data(), static_cast<DWORD>(signature.size()), &written, 0) != ERROR_SUCCESS)
            return std::nullopt;
        return std::min<size_t>(written, signature.size());
    }

private:
    // Declared first, so that the key is released before its provider.
    SharedProvider provider_;
    NCryptObject key_;
};

class NCryptStorage final : public SystemKeyStorage {
public:
    explicit NCryptStorage(SharedProvider provider) : provider_(std::move(provider)) {}

    std::unique_ptr<StoredKey> openKey(std::string_view name) const override {
        NCryptObject key = open(name);
        if (!key.get()) return nullptr;
        return std::make_unique<NCryptKey>(provider_, std::move(key));
    }

    KeyDeletion deleteKey(std::string_view name) const override {
        NCryptObject key = open(name);
        if (!key.get()) return KeyDeletion::absent;
        // A deleted key's handle is released by the deletion itself; a failed deletion leaves it
        // to its owner.
        if (NCryptDeleteKey(key.get(), 0) != ERROR_SUCCESS) return KeyDeletion::failed;
        key.release();
        return KeyDeletion::deleted;
    }

    std::unique_ptr<StoredKey> createKey(std::string_view name) const override {
        NCryptObject key;
        const std::wstring wide = windows::widen(name);
        if (NCryptCreatePersistedKey(provider_->get(), key.out(), kKeyAlgorithm, wide.c_str(), 0, kKeyFlags) !=
                ERROR_SUCCESS ||
            NCryptFinalizeKey(key.get(), 0) != ERROR_SUCCESS)
            return nullptr;
        return std::make_unique<NCryptKey>(provider_, std::move(key));
    }

private:
    NCryptObject open(std::string_view name) const {
        NCryptObject key;
        const std::wstring wide = windows::widen(name);
        if (NCryptOpenKey(provider_->get(), key.out(), wide.c_str(), 0, kKeyFlags) != ERROR_SUCCESS) key.reset();
        return key;
    }

    SharedProvider provider_;
};

}  // namespace

bool systemKeepsDeviceKeys() { return true; }

std::unique_ptr<SystemKeyStorage> openSystemKeyStorage(SystemKeyStorageKind kind) {
    NCryptObject provider;
    const wchar_t* name = kind == SystemKeyStorageKind::platform ? kPlatformProvider : kSoftwareProvider;
    if (NCryptOpenStorageProvider(provider.out(), name, 0) != ERROR_SUCCESS) return nullptr;
    return std::make_unique<NCryptStorage>(std::make_shared<const NCryptObject>(std::move(provider)));
}

}  // namespace lumivane
