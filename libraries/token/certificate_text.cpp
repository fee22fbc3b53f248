/*
 * Turns a certificate, or a name or time from one, into text or DER bytes through OpenSSL. The
 * functions share no state and can be called in any order; buffers that OpenSSL allocates are
 * copied into a std::string and then freed.
 */
#include "token/certificate_text.h"

#include <ctime>
#include <span>

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include "common/hex.h"
#include "common/openssl_ptr.h"

namespace lumivane::token {

std::string certificateDer(X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::string serialText(X509* certificate)
{
    OpenSslPtr<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!serial) return {};
    // Whole bytes are written, so serial 10 gives "0A".
    char* hex = BN_bn2hex(serial.get());
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    return out;
}

std::string nameText(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Without the ESC_MSB flag, non-ASCII letters stay as UTF-8 instead of becoming escapes such
    // as \C3\A9.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return bioBytes(bio.get());
}

std::string commonNameText(X509* certificate)
{
    const X509_NAME* name = X509_get_subject_name(certificate);
    // Starting at -1 searches from the first entry.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return out;
}

std::string timeText(const ASN1_TIME* time)
{
    std::tm tm{};
    // The null test must come first: ASN1_TIME_to_tm takes a null time as the current time.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return {};
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

std::string fingerprintText(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    // SHA-1 gives 20 bytes, hence 40 digits.
    return hexEncodeUpper(std::span<const uint8_t>(digest, length));
}

}  // namespace lumivane::token
