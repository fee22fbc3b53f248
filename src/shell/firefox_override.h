// Firefox's cert_override.txt: the certificate exceptions of one profile. The agent adds one
// entry per port it may serve on, so that Firefox accepts the localhost certificate there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace lumivane {

inline constexpr std::string_view kOverrideFileName = "cert_override.txt";
inline constexpr std::string_view kOverrideHeader =
    "# PSM Certificate Override Settings file\r\n"
    "# This is a generated file!  Do not edit.\r\n";

// SHA-256 of the certificate's DER as 32 upper-case hex pairs joined by colons.
std::string overrideFingerprint(std::span<const uint8_t> certificateDer);

// Firefox's database key of a certificate: Base64 of 4 zero bytes (module), 4 zero bytes
// (slot), the serial number's length and the issuer name's length (4 bytes each, big-endian),
// the serial number's DER content octets and the issuer name's DER.
std::string overrideDatabaseKey(X509* certificate);

// The entries for ports port, port + 1 and port + 2, each without its line end; empty when the
// bytes are not a certificate.
std::vector<std::string> overrideEntries(std::span<const uint8_t> certificateDer, int32_t port);

// A new file: the two header lines and every entry, each ending in "\r\n".
std::string newOverrideFile(const std::vector<std::string>& entries);

// The existing file with each entry that it does not hold as a whole line appended, or nullopt
// when it holds them all. A last line without a line end is ended first so that no entry is
// joined to it. An empty file gets the whole new content.
std::optional<std::string> completeOverrideFile(std::string_view content, const std::vector<std::string>& entries);

}  // namespace lumivane
