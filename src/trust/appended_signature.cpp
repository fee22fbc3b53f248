/*
 * Joins a signature to file content and splits it off again, working from the end of the file
 * backwards. Both directions build the trailer with trailerFor, so splitting accepts exactly the
 * trailer bytes that appending writes for the same length.
 */
#include "trust/appended_signature.h"

#include <array>
#include <cstdint>

namespace lumivane {
namespace {

constexpr uint8_t kIdTypePkcs7 = 2;
constexpr size_t kIdTypeOffset = 2;
constexpr size_t kLengthOffset = 8;

std::array<uint8_t, kSignatureTrailerSize> trailerFor(uint32_t signatureLength) {
    std::array<uint8_t, kSignatureTrailerSize> trailer{};
    trailer[kIdTypeOffset] = kIdTypePkcs7;
    for (size_t i = 0; i < 4; ++i) {
        // Most significant byte first: a length of 500 (0x1F4) is stored as 00 00 01 F4.
        trailer[kLengthOffset + i] = static_cast<uint8_t>(signatureLength >> (24 - 8 * i));
    }
    return trailer;
}

}  // namespace

std::optional<AppendedSignature> splitAppendedSignature(std::string_view file) {
    const size_t tail = kSignatureTrailerSize + kSignatureMagic.size();
    // The size test also keeps the subtractions of `tail` below from wrapping around.
    if (file.size() < tail || !file.ends_with(kSignatureMagic)) return std::nullopt;
    const auto trailer = file.substr(file.size() - tail, kSignatureTrailerSize);
    uint32_t length = 0;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // spoil the higher bits.
    for (size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(trailer[kLengthOffset + i]);
    // Everything but the length must be exactly what a PKCS#7 trailer holds, as the kernel demands.
    if (std::string_view(reinterpret_cast<const char*>(trailerFor(length).data()), kSignatureTrailerSize) != trailer) {
        return std::nullopt;
    }
    // With a tail of 12 + 28 = 40 bytes, a 1540-byte file and length 500 leave 1000 bytes of
    // content.
    if (length == 0 || length > file.size() - tail) return std::nullopt;
    const size_t contentSize = file.size() - tail - length;
    // Both parts are views into `file`, whose bytes must outlive the result.
    return AppendedSignature{file.substr(0, contentSize), file.substr(contentSize, length)};
}

std::string appendSignature(std::string_view content, std::string_view signatureDer) {
    const auto trailer = trailerFor(static_cast<uint32_t>(signatureDer.size()));
    std::string out;
    out.reserve(content.size() + signatureDer.size() + trailer.size() + kSignatureMagic.size());
    out.append(content).append(signatureDer);
    out.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
    out.append(kSignatureMagic);
    return out;
}

}  // namespace lumivane
