// The cryptography of the exports, all through OpenSSL: hashes, PKCS#1 and CMS signatures with
// any OpenSSL key (a PFX key, or a store key whose signing the token does), CMS envelopes and the
// password-based SymEncrypt format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/openssl_ptr.h"
#include "error.h"

namespace lumivane::capi {

// The digest for a number given by a page: 0 gives `fallback` (itself 0: SHA-256); 1 or 160
// SHA-1; 2 or 256 SHA-256; 3 or 384 SHA-384; 4 or 512 SHA-512; also the Windows CALG_ values
// 0x8004, 0x800C, 0x800D, 0x800E. Failure(badArgument) for any other number.
const EVP_MD* digestFor(int32_t number, int32_t fallback = 0);
// The digest whose output has `length` bytes (20, 32, 48, 64); Failure(badArgument) otherwise.
const EVP_MD* digestForLength(size_t length);

std::string digestOf(const EVP_MD* md, std::string_view data);
std::string digestOfFile(const EVP_MD* md, const std::string& path);

// CMS SignedData: signed attributes (content type, message digest, signing time), the signer's
// certificate and `chain` included. Attached unless `detached`. DER.
std::string cmsSign(EVP_PKEY* key, X509* signer, const std::vector<X509*>& chain, std::string_view content,
                    const EVP_MD* md, bool detached);
// Detached CMS SignedData whose message-digest attribute is `digest`, computed elsewhere by `md`.
std::string cmsSignDigest(EVP_PKEY* key, X509* signer, std::string_view digest, const EVP_MD* md);

// A PKCS#1 v1.5 (RSA) or DER ECDSA signature over `data` hashed with `md`, or over a digest.
std::string rawSign(EVP_PKEY* key, const EVP_MD* md, std::string_view data);
std::string rawSignDigest(EVP_PKEY* key, const EVP_MD* md, std::string_view digest);

// CMS EnvelopedData for the recipients' certificates, AES-256-CBC content encryption. DER.
std::string cmsEnvelope(const std::vector<X509*>& recipients, std::string_view content);
// Opens an envelope made for `certificate`'s key.
std::string cmsOpen(EVP_PKEY* key, X509* certificate, std::string_view der);

// Password-based authenticated encryption:
//   "LV1" || salt (16 bytes) || nonce (12) || AES-256-GCM ciphertext || tag (16)
// with the key PBKDF2-HMAC-SHA256(password UTF-8, salt, 100000 iterations, 32 bytes) and the
// three bytes "LV1" as additional authenticated data.
std::string symEncrypt(std::string_view plain, std::string_view password);
std::string symDecrypt(std::string_view sealed, std::string_view password);

}  // namespace lumivane::capi
