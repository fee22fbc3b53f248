#include "tpm/device_key_store.h"

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/base64.h"
#include "tpm/key_formats.h"

namespace lumivane {
namespace {

// Runs one store operation so that no exception leaves the store: exhausted memory is the
// store's own code, anything else the operation's failure code.
template <typename Operation>
int32_t guarded(int32_t failureCode, Operation&& operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return keyResult::outOfMemory;
    } catch (const std::exception&) {
        return failureCode;
    }
}

// The signing path reports its failures on standard output as well as by code.
void diagnostic(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

std::optional<std::vector<uint8_t>> sha256Digest(std::string_view bytes) {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    size_t size = 0;
    if (EVP_Q_digest(nullptr, "SHA256", nullptr, bytes.data(), bytes.size(), digest.data(), &size) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    digest.resize(size);
    return digest;
}

// Base64 can only fail for want of memory; each text has its own code for that.
std::optional<std::string> base64Or(std::span<const uint8_t> bytes) {
    try {
        return base64Encode(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

DeviceKeyStore::DeviceKeyStore(DeviceKeyStoreOptions options, std::string keyOwner, KeyProviderOpener providers)
    : options_(std::move(options)), keyOwner_(std::move(keyOwner)), providers_(std::move(providers)) {
    if (!providers_) providers_ = systemKeyProviders(options_.keyFolder);
}

DeviceKeyStore::~DeviceKeyStore() = default;

int32_t DeviceKeyStore::openProvider(int32_t choice) {
    return guarded(keyResult::providerUnavailable, [&] { return openProviderOrThrow(choice); });
}

int32_t DeviceKeyStore::createKey(std::string_view name) {
    return guarded(keyResult::keyNotReplaced, [&] { return createKeyOrThrow(name); });
}

int32_t DeviceKeyStore::selectSignerKey(std::string_view name) {
    return guarded(keyResult::keyUnavailable, [&] { return selectSignerKeyOrThrow(name); });
}

int32_t DeviceKeyStore::signData(std::string_view data) {
    return guarded(keyResult::keyUnavailable, [&] { return signDataOrThrow(data); });
}

int32_t DeviceKeyStore::openProviderOrThrow(int32_t choice) {
    KeyProviderKind kind;
    if (choice == kPlatformProviderChoice) {
        if (!options_.platformProviderEnabled) return keyResult::platformProviderDisabled;
        kind = KeyProviderKind::platform;
    } else if (choice == kSoftwareProviderChoice) {
        kind = KeyProviderKind::software;
    } else {
        return keyResult::unknownProvider;
    }
    auto provider = providers_(kind, keyOwner_);
    if (!provider) return keyResult::providerUnavailable;
    provider_ = std::move(provider);
    return keyResult::done;
}

int32_t DeviceKeyStore::createKeyOrThrow(std::string_view name) {
    publicKeyText_.clear();
    name = effectiveKeyName(name);
    // An empty name would make a nameless key that no page could tell apart: refused.
    if (!provider_ || name.empty() || !provider_->createKey(name)) return keyResult::keyNotReplaced;
    return exportPublicKey(name);
}

int32_t DeviceKeyStore::exportPublicKey(std::string_view name) {
    const auto key = openKey(name);
    if (!key) return keyResult::keyUnavailable;
    return exportPublicKey(*key);
}

int32_t DeviceKeyStore::exportPublicKey(const DeviceKey& key) {
    const auto info = key.publicKeyInfo();
    if (!info || !p256PublicKeyText(*info)) return keyResult::keyUnavailable;
    auto text = base64Or(*info);
    if (!text) return keyResult::publicKeyEncoding;
    publicKeyText_ = std::move(*text);
    return keyResult::done;
}

std::unique_ptr<DeviceKey> DeviceKeyStore::openKey(std::string_view name) const {
    name = effectiveKeyName(name);
    if (!provider_ || name.empty()) return nullptr;
    return provider_->openKey(name);
}

int32_t DeviceKeyStore::selectSignerKeyOrThrow(std::string_view name) {
    signer_.reset();
    // One load serves both the public key text and the signer, so the two always belong to the
    // same key even when another session replaces the key in between.
    auto key = openKey(name);
    if (!key || exportPublicKey(*key) != keyResult::done) return keyResult::keyUnavailable;
    signer_ = std::move(key);
    return keyResult::done;
}

int32_t DeviceKeyStore::signDataOrThrow(std::string_view data) {
    if (!signer_) return keyResult::keyUnavailable;
    signatureText_.clear();
    const auto digest = sha256Digest(bytesToSign(data));
    if (!digest) {
        diagnostic("Error ComputeHash.\n");
        return keyResult::digestFailed;
    }
    const SignOutcome outcome = signer_->signDigest(*digest);
    switch (outcome.stage) {
    case SignStage::sizeQuery:
        diagnostic("Error determining signature size.\n");
        return keyResult::keyUnavailable;
    case SignStage::allocation:
        diagnostic("Error allocating memory.\n");
        return keyResult::outOfMemory;
    case SignStage::signing:
        diagnostic("Error signing data.\n");
        return keyResult::keyUnavailable;
    case SignStage::done:
        break;
    }
    const auto der = ecdsaSignatureDer(outcome.rawRs);
    if (!der) return keyResult::outOfMemory;
    auto text = base64Or(*der);
    if (!text) return keyResult::signatureEncoding;
    signatureText_ = std::move(*text);
    return keyResult::done;
}

}  // namespace lumivane
