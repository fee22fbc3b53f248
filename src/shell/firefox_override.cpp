#include "shell/firefox_override.h"

#include <openssl/asn1.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "common/sha256.h"

namespace lumivane {
namespace {

// "OID.2.16.840.1.101.3.4.2.1" is SHA-256: the only fingerprint kind Firefox still writes.
constexpr std::string_view kFingerprintAlgorithm = "OID.2.16.840.1.101.3.4.2.1";

using Bytes = std::vector<uint8_t>;

// The DER of an OpenSSL object through its i2d function; empty when it cannot be encoded.
template <typename T>
Bytes encode(const T* object, int (*i2d)(const T*, unsigned char**)) {
    const int length = i2d(object, nullptr);
    if (length <= 0) return {};
    Bytes der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    return i2d(object, &out) == length ? der : Bytes{};
}

// The content octets of one DER element: what follows its tag and length.
Bytes contentOctets(const Bytes& der) {
    if (der.size() < 2) return {};
    size_t header = 2;
    if (der[1] & 0x80) header += der[1] & 0x7F;
    return header <= der.size() ? Bytes(der.begin() + static_cast<std::ptrdiff_t>(header), der.end()) : Bytes{};
}

void appendBigEndian32(Bytes& out, size_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

bool holdsLine(std::string_view content, std::string_view entry) {
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == entry) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string overrideFingerprint(std::span<const uint8_t> certificateDer) {
    const std::string hex = hexEncodeUpper(std::span<const uint8_t>(sha256(certificateDer)));
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) out += ':';
        out.append(hex, i, 2);
    }
    return out;
}

std::string overrideDatabaseKey(X509* certificate) {
    const Bytes serial = contentOctets(encode(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER));
    const Bytes issuer = encode<X509_NAME>(X509_get_issuer_name(certificate), i2d_X509_NAME);
    Bytes key(8, 0);
    appendBigEndian32(key, serial.size());
    appendBigEndian32(key, issuer.size());
    key.insert(key.end(), serial.begin(), serial.end());
    key.insert(key.end(), issuer.begin(), issuer.end());
    return base64Encode(std::span<const uint8_t>(key));
}

std::vector<std::string> overrideEntries(std::span<const uint8_t> certificateDer, int32_t port) {
    const unsigned char* in = certificateDer.data();
    const X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(certificateDer.size())));
    if (!certificate) return {};
    // The fingerprint covers the certificate the service presents: the bytes d2i consumed.
    const auto presented = certificateDer.first(static_cast<size_t>(in - certificateDer.data()));
    const std::string fields = "\t" + std::string(kFingerprintAlgorithm) + "\t" + overrideFingerprint(presented) +
                               "\tU\t" + overrideDatabaseKey(certificate.get());
    std::vector<std::string> entries;
    for (int64_t p = port; p <= int64_t{port} + 2; ++p) entries.push_back("localhost:" + std::to_string(p) + fields);
    return entries;
}

std::string newOverrideFile(const std::vector<std::string>& entries) {
    std::string content(kOverrideHeader);
    for (const auto& entry : entries) content += entry + "\r\n";
    return content;
}

std::optional<std::string> completeOverrideFile(std::string_view content, const std::vector<std::string>& entries) {
    if (content.empty()) return newOverrideFile(entries);
    std::string out(content);
    bool appended = false;
    for (const auto& entry : entries) {
        if (holdsLine(content, entry)) continue;
        // A last line without its line end is ended first; one that ends in a lone CR only
        // lacks its LF (another CR would stay in that line's text).
        if (out.back() == '\r') out += '\n';
        else if (out.back() != '\n') out += "\r\n";
        out += entry + "\r\n";
        appended = true;
    }
    return appended ? std::optional(out) : std::nullopt;
}

}  // namespace lumivane
