// Certificates as a page hands them over (Base64 DER, PEM, a PKCS#7 bundle) and the texts the
// component answers about them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/openssl_ptr.h"
#include "error.h"
#include "token/certificate_text.h"

namespace lumivane::capi {

// Bytes from Base64 text; blanks and line breaks are ignored. Failure(badEncoding) otherwise.
std::string decodeBase64Text(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// One certificate from Base64 of DER, or PEM. Failure(badEncoding) otherwise.
X509Ptr parseCertificate(std::string_view text);
// Every certificate of Base64 DER (a certificate, or a PKCS#7 SignedData holding certificates)
// or PEM (one or more blocks). Failure(badEncoding) when none can be read.
std::vector<X509Ptr> parseCertificates(std::string_view text);
X509Ptr certificateFromDer(std::string_view der);

// Failure(cryptoFailure) when the certificate cannot be encoded.
std::string certificateDer(X509* certificate);

enum class Field { serial, subject, commonName, issuer, notBefore, notAfter, fingerprint };
// Serial: upper-case hexadecimal. Names: RFC 2253 text, UTF-8. Dates: "YYYY-MM-DD HH:MM:SS"
// in UTC. Fingerprint: SHA-1 of the DER, upper-case hexadecimal.
std::string certificateField(X509* certificate, Field field);
using token::nameText;

// The key-usage bits as X.509 numbers them (0x80 digitalSignature ... 0x8000 decipherOnly),
// 0 when the certificate has no key-usage extension.
int32_t keyUsageBits(X509* certificate);

// The id that ties a certificate to its key in the store, as NSS makes it: SHA-1 of the RSA
// modulus or of the EC public point.
std::vector<unsigned char> keyId(EVP_PKEY* publicKey);

}  // namespace lumivane::capi
