// A component file's signature, appended the way Linux kernel modules carry theirs:
//   content | DER CMS signature | 12-byte trailer | "~Module signature appended~\n"
// The trailer is the kernel's module_signature record for a PKCS#7 signature: algo, hash,
// signer_len and key_id_len 0, id_type 2, three pad bytes 0, and the signature length as a
// 32-bit big-endian number. The loader ignores bytes after the ELF image, so a signed library
// still loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

inline constexpr std::string_view kSignatureMagic = "~Module signature appended~\n";
inline constexpr size_t kSignatureTrailerSize = 12;

struct AppendedSignature {
    std::string_view content;    // the signed bytes: everything before the signature
    std::string_view signature;  // the DER CMS SignedData
};

// Splits a signed file; nullopt when the magic is missing, the trailer is not that of a
// PKCS#7 signature, or the length does not fit the file.
std::optional<AppendedSignature> splitAppendedSignature(std::string_view file);

// The signed file: content, signature, trailer and magic.
std::string appendSignature(std::string_view content, std::string_view signatureDer);

}  // namespace lumivane
