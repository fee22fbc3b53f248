/*
 * Turns certificate text into OpenSSL objects and reads fields, usage bits and key ids from them.
 * Text with a PEM marker goes to the PEM reader; other text is decoded from Base64 to DER and
 * parsed from there. Errors leave as a thrown Failure, which guarded in calls.h records as the
 * component's last error. OpenSSL's error queue is shared between calls, so a parse attempt that
 * may fail normally clears it before going on.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cctype>

#include "common/base64.h"

namespace lumivane::capi {
namespace {

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;

bool looksLikePem(std::string_view text) { return text.find("-----BEGIN") != std::string_view::npos; }

std::vector<X509Ptr> certificatesFromPem(std::string_view text)
{
    std::vector<X509Ptr> out;
    auto bio = memoryBio(text);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    // The loop ends on a failed read even when the text simply runs out, and that read queues an
    // error which a later failWithOpenSsl could report as its own.
    ERR_clear_error();
    return out;
}

}  // namespace

void failWithOpenSsl(Code code, const std::string& message)
{
    OpenSslError error = takeOpenSslError();
    // The mask drops the top bit so that the code stays non-negative as int32_t: 0x80000002
    // becomes 2.
    throw Failure(code, message, static_cast<int32_t>(error.code & 0x7fffffff), std::move(error.text));
}

std::string decodeBase64Text(std::string_view text)
{
    std::string compact;
    // The cast matters because isspace is undefined for negative values, which bytes from 0x80 up
    // are where char is signed.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    if (compact.empty()) throw Failure(Code::badArgument, "the Base64 text is empty");
    auto bytes = base64Decode(compact);
    if (!bytes) throw Failure(Code::badEncoding, "the text is not valid Base64");
    return std::string(bytes->begin(), bytes->end());
}

std::string encodeBase64(std::string_view bytes) { return base64Encode(bytes); }

X509Ptr certificateFromDer(std::string_view der)
{
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it read, so p short of the end means trailing bytes: an 800-byte
    // certificate in 802 bytes of data is refused.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        failWithOpenSsl(Code::badEncoding, "the data is not an X.509 certificate");
    return cert;
}

X509Ptr parseCertificate(std::string_view text)
{
    if (looksLikePem(text)) {
        auto certs = certificatesFromPem(text);
        if (certs.empty()) throw Failure(Code::badEncoding, "the PEM text holds no certificate");
        return std::move(certs.front());
    }
    return certificateFromDer(decodeBase64Text(text));
}

std::vector<X509Ptr> parseCertificates(std::string_view text)
{
    if (looksLikePem(text)) {
        auto certs = certificatesFromPem(text);
        if (certs.empty()) throw Failure(Code::badEncoding, "the PEM text holds no certificate");
        return certs;
    }
    const std::string der = decodeBase64Text(text);
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr single(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    std::vector<X509Ptr> out;
    if (single) {
        out.push_back(std::move(single));
        return out;
    }
    // A failed certificate parse is expected for a PKCS#7 bundle, so its error is dropped and p is
    // set back to the start.
    ERR_clear_error();
    p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    // The type is checked first because d is a union, and d.sign is meaningful only for signed
    // data.
    if (p7 && PKCS7_type_is_signed(p7.get()) && p7->d.sign && p7->d.sign->cert) {
        for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
            X509* cert = sk_X509_value(p7->d.sign->cert, i);
            // The stack only lends its certificates and p7 frees them, so each one kept needs a
            // reference of its own.
            X509_up_ref(cert);
            out.emplace_back(cert);
        }
    }
    ERR_clear_error();
    if (out.empty()) throw Failure(Code::badEncoding, "the data is neither a certificate nor a PKCS#7 with certificates");
    return out;
}

std::string certificateDer(X509* certificate)
{
    // The qualifier is needed: an unqualified call would find this function and recurse.
    std::string der = token::certificateDer(certificate);
    if (der.empty()) failWithOpenSsl(Code::cryptoFailure, "the certificate cannot be encoded");
    return der;
}

std::string certificateField(X509* certificate, Field field)
{
    switch (field) {
    case Field::serial: return token::serialText(certificate);
    case Field::subject: return nameText(X509_get_subject_name(certificate));
    case Field::issuer: return nameText(X509_get_issuer_name(certificate));
    case Field::commonName: return token::commonNameText(certificate);
    case Field::notBefore: return token::timeText(X509_get0_notBefore(certificate));
    case Field::notAfter: return token::timeText(X509_get0_notAfter(certificate));
    case Field::fingerprint: return token::fingerprintText(certificate);
    }
    return {};
}

int32_t keyUsageBits(X509* certificate)
{
    const uint32_t bits = X509_get_key_usage(certificate);
    // UINT32_MAX marks a missing extension; cast as it is, it would become -1, the value valueCall
    // gives for failure.
    return bits == UINT32_MAX ? 0 : static_cast<int32_t>(bits);
}

std::vector<unsigned char> keyId(EVP_PKEY* publicKey)
{
    std::vector<unsigned char> value;
    if (EVP_PKEY_is_a(publicKey, "RSA")) {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_N, &n) != 1)
            failWithOpenSsl(Code::cryptoFailure, "the RSA modulus cannot be read");
        // The modulus is hashed without leading zero bytes: 256 bytes for a 2048-bit key.
        value.resize(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, value.data());
        BN_free(n);
    } else if (EVP_PKEY_is_a(publicKey, "EC")) {
        size_t length = 0;
        // A null buffer asks for the length only, such as 65 for an uncompressed P-256 point.
        EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
        value.resize(length);
        if (length == 0 ||
            EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_PUB_KEY, value.data(), length, &length) != 1)
            failWithOpenSsl(Code::cryptoFailure, "the EC public point cannot be read");
    } else {
        throw Failure(Code::badArgument, "only RSA and EC keys are supported");
    }
    std::vector<unsigned char> id(SHA_DIGEST_LENGTH);
    SHA1(value.data(), value.size(), id.data());
    return id;
}

}  // namespace lumivane::capi
