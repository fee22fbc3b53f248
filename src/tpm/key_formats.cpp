#include "tpm/key_formats.h"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "common/sha256.h"

namespace lumivane {
namespace {

constexpr size_t kScalarSize = 32;
// 100 name bytes give 200 hex digits: with the prefix and suffix well inside NAME_MAX (255).
constexpr size_t kMaxHexNameBytes = 100;
// Beside an owner's 64-digit digest and "-": 80 name bytes, 160 digits, still well inside it.
constexpr size_t kMaxHexOwnedNameBytes = 80;
constexpr std::string_view kKeyFileSuffix = ".key";

// The name in hexadecimal, or "sha256-" and the hexadecimal digest of a name longer than `maxHex`.
std::string encodedKeyName(std::string_view name, size_t maxHex) {
    if (name.size() <= maxHex) return hexEncodeUpper(name);
    return "sha256-" + hexEncodeUpper(sha256(name));
}

}  // namespace

std::optional<std::string> p256PublicKeyText(std::span<const uint8_t> der) {
    if (der.size() != kP256PublicKeyInfoSize) return std::nullopt;
    if (!std::equal(kP256PublicKeyInfoPrefix.begin(), kP256PublicKeyInfoPrefix.end(), der.begin()))
        return std::nullopt;
    return base64Encode(der);
}

std::optional<std::vector<uint8_t>> ecdsaSignatureDer(std::span<const uint8_t> rawRs) {
    if (rawRs.size() != 2 * kScalarSize) return std::nullopt;
    const EcdsaSigPtr sig = ecdsaSigFromHalves(rawRs.data(), rawRs.size());
    if (!sig) return std::nullopt;
    // i2d_ECDSA_SIG writes each INTEGER in its minimal positive form, as DER demands.
    const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) return std::nullopt;
    std::vector<uint8_t> der(static_cast<size_t>(size));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != size) return std::nullopt;
    return der;
}

std::string_view bytesToSign(std::string_view data) {
    return data.substr(0, data.find('\0'));
}

std::string_view effectiveKeyName(std::string_view name) {
    return name.substr(0, name.find('\0'));
}

std::string keyStoreName(std::string_view prefix, std::string_view owner, std::string_view name) {
    if (owner.empty()) return std::string(prefix) + encodedKeyName(name, kMaxHexNameBytes);
    return std::string(prefix) + hexEncodeUpper(sha256(owner)) + "-" + encodedKeyName(name, kMaxHexOwnedNameBytes);
}

std::string keyFileName(std::string_view providerPrefix, std::string_view name) {
    return keyFileName(providerPrefix, {}, name);
}

std::string keyFileName(std::string_view providerPrefix, std::string_view owner, std::string_view name) {
    return keyStoreName(providerPrefix, owner, name) + std::string(kKeyFileSuffix);
}

}  // namespace lumivane
