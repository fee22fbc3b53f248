// Keys, certificates, signed files and lists made inside the tests, so that no key material is
// kept in the repository.
#pragma once

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "trust/appended_signature.h"
#include "trust/file_signer.h"
#include "trust/key_files.h"
#include "trust/list_blocks.h"

namespace lumivane::testing {

inline EvpPkeyPtr makeRsaKey(unsigned bits = 2048) { return EvpPkeyPtr(EVP_RSA_gen(bits)); }
inline EvpPkeyPtr makeEcKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// Lets OpenSSL build the extension from its configuration text. The context supplies the
// certificates that values such as "hash" and "keyid" are computed from, so the subject's public
// key must be set before this is called.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
}

// Tests fill this by position, so the order of the fields matters. codeSigning has no effect when
// ca is true.
struct CertProfile {
    std::string commonName;
    long serial = 1;
    bool ca = false;
    bool codeSigning = true;
};

struct Identity {
    X509Ptr cert;
    EvpPkeyPtr key;
};

// A certificate for `profile`, signed by `issuer` (self-signed when null), valid from an hour ago
// for ten years.
inline Identity makeIdentity(const CertProfile& profile, const Identity* issuer = nullptr) {
    Identity id{X509Ptr(X509_new()), makeEcKey()};
    X509* cert = id.cert.get();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), profile.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    // This pointer leads into the certificate, so the entry added next changes the subject
    // directly. A self-signed certificate then copies it as issuer name, which is why the name is
    // filled first.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, id.key.get());
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    // Must come before the authority identifier: in a self-signed certificate the issuer is this
    // same certificate, and "keyid" reads the identifier added here.
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid");
    if (profile.ca) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, issuerCert, NID_ext_key_usage, profile.codeSigning ? "codeSigning" : "emailProtection");
    }
    // Signing comes last because the signature covers all the fields and extensions above; a later
    // change would make it invalid.
    X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
    return id;
}

inline std::string certificatePem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioBytes(bio.get());
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    // Truncation replaces the old content entirely, so a shorter text leaves no tail of a longer
    // one behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `content` with a signature by `signer` appended in the component layout.
inline std::string signedFile(std::string_view content, const Identity& signer) {
    // The signature is made over the content alone and then appended, so the result still begins
    // with the content unchanged.
    return appendSignature(content, signContent(content, signer.cert.get(), signer.key.get(), nullptr));
}

// The hex text of a list whose recovered text is `plaintext`, sealed with `makerKey`.
inline std::string sealedList(std::string_view plaintext, EVP_PKEY* makerKey) {
    const auto sealed = sealListText(plaintext, makerKey);
    // A failed sealing shows up as an empty string, not as an error.
    return sealed ? hexEncodeUpper(std::span<const uint8_t>(*sealed)) : std::string{};
}

// A fresh folder under the test temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the unique name over the six X's, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "lumivane-trust-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The name must be relative, since joining an absolute path would discard the folder. Nothing
    // is created here.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace lumivane::testing
