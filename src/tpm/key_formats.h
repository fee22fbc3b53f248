// The texts a web page receives from the device key store, and the file names its keys live
// under. Pure functions over bytes: no key storage is touched here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// The DER header of a SubjectPublicKeyInfo for an uncompressed P-256 point (id-ecPublicKey,
// prime256v1, BIT STRING, point form 04): X and Y follow it, 91 bytes in all.
inline constexpr std::array<uint8_t, 27> kP256PublicKeyInfoPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
inline constexpr size_t kP256PublicKeyInfoSize = kP256PublicKeyInfoPrefix.size() + 64;

// Base64 of a P-256 SubjectPublicKeyInfo; nullopt when `der` is not exactly that shape, so a
// key of another curve or form never reaches a page as if it were the agreed format.
std::optional<std::string> p256PublicKeyText(std::span<const uint8_t> der);

// The DER ECDSA-Sig-Value for a raw signature: r is the first half, s the second, each
// written as a minimal positive INTEGER. nullopt when the raw form is not two 32-byte halves.
std::optional<std::vector<uint8_t>> ecdsaSignatureDer(std::span<const uint8_t> rawRs);

// What gets signed: the data up to its first NUL byte, as a C string would end there.
std::string_view bytesToSign(std::string_view data);

// The name a key is known by: a key name ends at its first NUL byte, as it would as a C string.
std::string_view effectiveKeyName(std::string_view name);

// The file that holds the key `name` of one provider. The name never appears as it stands: it
// is written in hexadecimal (so no "/", "." or NUL can reach the file system), and a name too
// long for one file name is replaced by the hexadecimal SHA-256 of its bytes. The two forms
// cannot meet: a hexadecimal form never holds "-".
std::string keyFileName(std::string_view providerPrefix, std::string_view name);

// The file of the key `name` that `owner` (the bytes that name a page's origin) made: the
// hexadecimal SHA-256 of the owner, "-", then the name as above (written out up to 80 bytes).
// Two owners never share a file, and an owned file never meets an ownerless one: an ownerless
// file has either no "-" or "sha256-" right after the prefix. An empty owner gives the ownerless
// file.
std::string keyFileName(std::string_view providerPrefix, std::string_view owner, std::string_view name);

// The same name without the file suffix: what a key store that takes names holds the key under.
std::string keyStoreName(std::string_view prefix, std::string_view owner, std::string_view name);

}  // namespace lumivane
