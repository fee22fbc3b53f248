// A key store in memory that behaves as the system's key stores are documented to: P-256 keys
// made with OpenSSL, kept by name, exported as ECC public blobs and signing into raw r and s.
// Each step can be made to fail, and what the store holds can be read back.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "platform/key_storage.h"

namespace lumivane::tpmtest {

struct FakeKeyStoreState {
    std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
    bool failDelete = false;
    bool failCreate = false;
    bool failExport = false;
    bool failSizeQuery = false;
    bool failSign = false;
    std::vector<uint8_t> exportedBlob;  // when not empty, exported in place of the key's own blob
    size_t signatureBytes = 64;         // what a signature writes (a short one stops early)

    // The DER SubjectPublicKeyInfo of a held key, empty when there is none.
    std::vector<uint8_t> publicKeyInfo(const std::string& name) const {
        const auto it = keys.find(name);
        if (it == keys.end()) return {};
        unsigned char* der = nullptr;
        const int size = i2d_PUBKEY(it->second.get(), &der);
        if (size <= 0) return {};
        std::vector<uint8_t> info(der, der + size);
        OPENSSL_free(der);
        return info;
    }
};

class FakeStoredKey final : public StoredKey {
public:
    FakeStoredKey(std::shared_ptr<FakeKeyStoreState> state, std::shared_ptr<EVP_PKEY> key)
        : state_(std::move(state)), key_(std::move(key)) {}

    std::optional<std::vector<uint8_t>> publicBlob() const override {
        if (state_->failExport) return std::nullopt;
        if (!state_->exportedBlob.empty()) return state_->exportedBlob;
        std::vector<uint8_t> point(65);
        size_t size = 0;
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
            size != 65)
            return std::nullopt;
        std::vector<uint8_t> blob = {'E', 'C', 'S', '1', 32, 0, 0, 0};
        blob.insert(blob.end(), point.begin() + 1, point.end());
        return blob;
    }

    std::optional<size_t> signatureSize(std::span<const uint8_t>) const override {
        if (state_->failSizeQuery) return std::nullopt;
        return 64;
    }

    std::optional<size_t> sign(std::span<const uint8_t> digest, std::span<uint8_t> signature) const override {
        if (state_->failSign || signature.size() < 64) return std::nullopt;
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        std::vector<uint8_t> der(EVP_PKEY_get_size(key_.get()));
        size_t size = der.size();
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()) != 1)
            return std::nullopt;
        const unsigned char* in = der.data();
        EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)));
        if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), 32) != 32 ||
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + 32, 32) != 32)
            return std::nullopt;
        return state_->signatureBytes;
    }

private:
    std::shared_ptr<FakeKeyStoreState> state_;
    std::shared_ptr<EVP_PKEY> key_;
};

class FakeKeyStorage final : public SystemKeyStorage {
public:
    explicit FakeKeyStorage(std::shared_ptr<FakeKeyStoreState> state) : state_(std::move(state)) {}

    std::unique_ptr<StoredKey> openKey(std::string_view name) const override {
        const auto it = state_->keys.find(std::string(name));
        if (it == state_->keys.end()) return nullptr;
        return std::make_unique<FakeStoredKey>(state_, it->second);
    }

    KeyDeletion deleteKey(std::string_view name) const override {
        const auto it = state_->keys.find(std::string(name));
        if (it == state_->keys.end()) return KeyDeletion::absent;
        if (state_->failDelete) return KeyDeletion::failed;
        state_->keys.erase(it);
        return KeyDeletion::deleted;
    }

    // As a key store does, creating a name that exists fails.
    std::unique_ptr<StoredKey> createKey(std::string_view name) const override {
        if (state_->failCreate || state_->keys.count(std::string(name))) return nullptr;
        std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!key) return nullptr;
        state_->keys.emplace(std::string(name), key);
        return std::make_unique<FakeStoredKey>(state_, key);
    }

private:
    std::shared_ptr<FakeKeyStoreState> state_;
};

}  // namespace lumivane::tpmtest
