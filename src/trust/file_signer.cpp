/*
 * Checks the code signature appended to a file, and makes such signatures. checkSignature splits
 * the file, parses the signature, verifies it over the content against anchors loaded for that
 * call, and only then judges the signer's certificate by its usage, issuer and subject. A failure
 * at any step refuses the file. signContent returns the signature bytes alone and does not append
 * them.
 */
#include "trust/file_signer.h"

#include <openssl/x509v3.h>

#include "trust/appended_signature.h"
#include "trust/regular_file.h"

namespace lumivane {
namespace {

// A detached SignedData, the whole of the signature bytes and nothing else.
CmsPtr parseSignature(std::string_view der) {
    auto bio = memoryBio(der);
    if (!bio) return nullptr;
    CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
    // Bytes left in the BIO after the DER structure mean that something trails the signature,
    // which is refused.
    if (!cms || BIO_pending(bio.get()) != 0) return nullptr;
    // CMS_is_detached can also return a negative value on error, hence the comparison with 1
    // rather than a plain truth test.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) return nullptr;
    return cms;
}

X509StorePtr loadAnchors(const std::string& file) {
    X509StorePtr store(X509_STORE_new());
    // An anchors file that is not configured or does not load gives null, so checkSignature
    // refuses the file instead of verifying against an empty store.
    if (!store || file.empty() || X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
    // The chain is checked for any purpose here; the signer's own certificate must then be a
    // code-signing one (below), which the S/MIME default purpose would not accept.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// Call this after CMS_verify, which is what ties the certificates to the signer infos; before that
// the signer is null. The pointer belongs to `cms` and must not be freed or used after it.
X509* firstSigner(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) return nullptr;
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &signer, nullptr, nullptr);
    return signer;
}

// OpenSSL reports all bits set when a usage extension is absent. The EXFLAG_XKUSAGE test therefore
// makes the extended key usage mandatory, while a certificate without a key usage extension still
// passes the digital signature test.
bool isCodeSigningCertificate(X509* cert) {
    const bool codeSigning = (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
                             (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
    return codeSigning && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

// Prints the serial's bytes in stored order, so 01 A2 gives "Serial Number: 01 a2 " with a blank
// after the last byte.
void writeSerial(std::FILE* out, X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    std::fputs("Serial Number: ", out);
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) std::fprintf(out, "%02x ", bytes[i]);
    std::fputc('\n', out);
    std::fflush(out);
}

bool issuerAccepted(X509* cert, const std::vector<std::string>& fragments) {
    const auto issuer = simpleDisplayName(X509_get_issuer_name(cert));
    if (!issuer) return false;
    for (const auto& fragment : fragments) {
        // An empty fragment is found in every string, so without the first test one blank
        // configuration entry would accept every issuer. The match is case-sensitive.
        if (!fragment.empty() && issuer->find(fragment) != std::string::npos) return true;
    }
    return false;
}

// The signer of a valid signature over the file's content, or null.
X509* verifiedSigner(CMS_ContentInfo* cms, std::string_view content, X509_STORE* anchors) {
    auto contentBio = memoryBio(content);
    // No extra certificates are passed, so the signer's certificate has to come inside the
    // signature. CMS_BINARY keeps OpenSSL from translating line ends, which would change the bytes
    // of a library.
    if (!contentBio || CMS_verify(cms, nullptr, anchors, contentBio.get(), nullptr, CMS_BINARY) != 1) return nullptr;
    return firstSigner(cms);
}

}  // namespace

std::optional<std::string> simpleDisplayName(const X509_NAME* name) {
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0) continue;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        // The first attribute present decides: when it cannot be converted, the later kinds are
        // not tried.
        if (length < 0) return std::nullopt;
        std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        return text;
    }
    return std::nullopt;
}

bool checkFileSignature(const std::string& path, const SignerPolicy& policy, std::FILE* serialOut) {
    const auto file = readRegularFile(path);
    return file && checkSignature(*file, policy, serialOut);
}

bool checkSignature(std::string_view file, const SignerPolicy& policy, std::FILE* serialOut) {
    const auto parts = splitAppendedSignature(file);
    if (!parts) return false;
    auto cms = parseSignature(parts->signature);
    auto anchors = loadAnchors(policy.trustAnchorsFile);
    if (!cms || !anchors) return false;
    X509* signer = verifiedSigner(cms.get(), parts->content, anchors.get());
    if (signer == nullptr || !isCodeSigningCertificate(signer)) return false;
    // Written before the issuer is judged, so a signer refused for its issuer still leaves its
    // serial number in the output.
    writeSerial(serialOut, signer);
    return issuerAccepted(signer, policy.acceptedIssuerNames) && simpleDisplayName(X509_get_subject_name(signer));
}

std::string_view unsignedContent(std::string_view file) {
    // The signature is only parsed here, not verified; use checkSignature to learn whether it is
    // valid.
    const auto parts = splitAppendedSignature(file);
    return parts && parseSignature(parts->signature) ? parts->content : file;
}

std::string signContent(std::string_view content, X509* signer, EVP_PKEY* key, STACK_OF(X509) * chain) {
    auto contentBio = memoryBio(content);
    if (!contentBio) return {};
    // The flags must agree with the checking side: parseSignature refuses a signature that embeds
    // its content, and verifiedSigner hashes the bytes untranslated.
    CmsPtr cms(CMS_sign(signer, key, chain, contentBio.get(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!cms || !out || i2d_CMS_bio(out.get(), cms.get()) != 1) return {};
    return bioBytes(out.get());
}

}  // namespace lumivane
