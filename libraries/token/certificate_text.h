// The texts both components answer about a certificate, so a page reads the same serial, names,
// dates and fingerprint whichever component it asks.
#pragma once

#include <string>

#include <openssl/x509.h>

namespace lumivane::token {

// The DER encoding; empty when the certificate cannot be encoded.
std::string certificateDer(X509* certificate);
// Upper-case hexadecimal; empty when the serial cannot be read.
std::string serialText(X509* certificate);
// RFC 2253 text, UTF-8.
std::string nameText(const X509_NAME* name);
// The first commonName of the subject, UTF-8; empty when there is none.
std::string commonNameText(X509* certificate);
// "YYYY-MM-DD HH:MM:SS" in UTC; empty when the time cannot be read.
std::string timeText(const ASN1_TIME* time);
// SHA-1 of the DER, upper-case hexadecimal; empty when it cannot be computed.
std::string fingerprintText(X509* certificate);

}  // namespace lumivane::token
