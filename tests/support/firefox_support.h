// Helpers of the Firefox tests (set-up, agent start, real browser): certificates made on the spot,
// files in throw-away profiles, and NSS certutil's view of a profile.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/openssl_ptr.h"
#include "support/agent_process.h"
#include "support/eventually.h"

namespace lumivane::test {

struct TestCertificate {
    X509Ptr x509;
    std::vector<uint8_t> der;
};

using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;

inline X509NamePtr makeName(const std::string& commonName) {
    X509NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Lumivane Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return name;
}

inline std::vector<uint8_t> derOf(X509* x509) {
    const int length = i2d_X509(x509, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(x509, &out);
    return der;
}

inline void addExtension(X509* x509, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x509, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x509, ext, -1);
    X509_EXTENSION_free(ext);
}

inline EvpPkeyPtr makeKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// A certificate with the given serial (hex) and issuer name, signed by `signer` (itself when
// null). With `isCa` it is a CA; otherwise a localhost server certificate.
inline TestCertificate makeCertificate(const std::string& serialHex, const std::string& issuerName, EVP_PKEY* key,
                                       bool isCa = false, EVP_PKEY* signer = nullptr, X509* issuer = nullptr) {
    TestCertificate cert{X509Ptr(X509_new()), {}};
    X509* x = cert.x509.get();
    X509_set_version(x, 2);
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, serialHex.c_str());
    BignumPtr serial(bn);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x));
    const X509NamePtr issuerNamePtr = makeName(issuerName);
    X509_set_issuer_name(x, issuerNamePtr.get());
    const X509NamePtr subject = makeName(isCa ? issuerName : "localhost");
    X509_set_subject_name(x, subject.get());
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    if (isCa) {
        addExtension(x, issuer ? issuer : x, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, issuer ? issuer : x, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, issuer ? issuer : x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(x, issuer ? issuer : x, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(x, signer ? signer : key, EVP_sha256());
    cert.der = derOf(x);
    return cert;
}

// Writes `content` to `path`, making the folders on the way.
inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Debian's NSS certutil (libnss3-tools).
inline constexpr const char* kCertutil = "/usr/bin/certutil";

// Whether the profile's NSS database holds the agent's CA (under any trust).
inline bool caImported(const std::string& profile) {
    std::string output;
    return runProgram({kCertutil, "-L", "-d", "sql:" + profile, "-n", "VESK_SSLCA"}, &output) == 0;
}

// certutil runs on its own and sets the trust after adding the certificate: polls the listing
// (up to a minute) until the agent's CA shows as trusted for servers, "CT,c,c".
inline bool waitForTrust(const std::string& profile) {
    const std::regex trusted("VESK_SSLCA +CT,c,c");
    return eventually(
        [&] {
            std::string listing;
            runProgram({kCertutil, "-L", "-d", "sql:" + profile}, &listing);
            return std::regex_search(listing, trusted);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(250));
}

}  // namespace lumivane::test
