// Hashes, signatures, certificate requests and their answers, and encryption.
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "calls.h"
#include "certs.h"
#include "common/hex.h"
#include "crypto.h"
#include "pfx.h"
#include "signer.h"

using namespace lumivane::capi;

namespace {

using X509ReqPtr = lumivane::OpenSslPtr<X509_REQ, X509_REQ_free>;

std::string hexLower(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a negative char would shift to a negative index. The
    // byte 0xAF gives "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Two steps of default: 0 takes the configured number, and a configured 0 in turn means SHA-256.
const EVP_MD* configuredDigest(Number number) { return digestFor(number, state().hashAlgorithm); }

std::string signText(Text text, Number flags)
{
    const std::string data = required(text, "data text");
    // The algorithm is settled before a key is asked for, so a bad setting fails without touching
    // the key.
    const EVP_MD* md = configuredDigest(0);
    return encodeBase64(withSigningKey([&](EVP_PKEY* key, X509* cert) {
        // Only bit 0 is read: flags 3 give a detached signature, flags 2 an attached one. The
        // empty chain leaves the signer's certificate as the only one included.
        return cmsSign(key, cert, {}, data, md, (flags & 1) != 0);
    }));
}

// The digest a page hands over in Base64, with the algorithm its length names.
std::pair<std::string, const EVP_MD*> givenDigest(Text base64, Number algorithm)
{
    const std::string digest = decodeBase64Text(required(base64, "hash"));
    const EVP_MD* md = digestForLength(digest.size());
    // Compares algorithm types, so different numbers for one algorithm agree. A 32-byte hash
    // passes with 2, 256 or 0x800C and is refused with 1, which means SHA-1. The configured
    // algorithm plays no part.
    if (algorithm != 0 && EVP_MD_get_type(digestFor(algorithm)) != EVP_MD_get_type(md))
        throw Failure(Code::badArgument, "the hash length does not fit the hash algorithm");
    return {digest, md};
}

// "CN=Alice,O=Example" (a "\," keeps a comma) or "/CN=Alice/O=Example".
lumivane::OpenSslPtr<X509_NAME, X509_NAME_free> parseSubject(const std::string& text)
{
    if (text.empty()) throw Failure(Code::badArgument, "empty subject");
    // The first character decides the form for the whole text, so a comma inside the slash form is
    // ordinary, and so is a slash inside the comma form.
    const char separator = text.front() == '/' ? '/' : ',';
    lumivane::OpenSslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    std::string part;
    auto add = [&](std::string item) {
        // Leading spaces go, trailing ones stay. A blank part is skipped, so "CN=A,,O=B" has two
        // entries.
        const auto begin = item.find_first_not_of(' ');
        if (begin == std::string::npos) return;
        item = item.substr(begin);
        // Splits at the first equals sign, so "CN=a=b" has the value "a=b", while "=x" is refused
        // for its missing name.
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            throw Failure(Code::badArgument, "the subject part \"" + item + "\" is not NAME=value");
        const std::string field = item.substr(0, eq), value = item.substr(eq + 1);
        // The position -1 with set 0 appends each entry as an RDN of its own, which keeps the
        // order of the text.
        if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            failWithOpenSsl(Code::badArgument, "unknown subject field \"" + field + "\"");
    };
    for (size_t i = separator == '/' ? 1 : 0; i < text.size(); ++i) {
        // A backslash takes the next character literally in both forms: "CN=A\,B,O=C" gives CN
        // "A,B" and O "C". A backslash at the very end has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            part += text[++i];
        } else if (text[i] == separator) {
            add(part);
            part.clear();
        } else {
            part += text[i];
        }
    }
    // The last part has no separator after it, so the loop leaves it for this call.
    add(part);
    // Catches texts that hold only separators and spaces, such as "/".
    if (X509_NAME_entry_count(name.get()) == 0) throw Failure(Code::badArgument, "empty subject");
    return name;
}

lumivane::EvpPkeyPtr newKey(bool ec, Number size)
{
    lumivane::EvpPkeyPtr key;
    if (ec) {
        // Size 0 means P-256 here; the configured key size is used for RSA alone.
        const char* curve = size == 0 || size == 256 ? "P-256" : size == 384 ? "P-384" : nullptr;
        if (!curve) throw Failure(Code::badArgument, "EC keys are of 256 or 384 bits");
        key.reset(EVP_EC_gen(curve));
    } else {
        const Number bits = size == 0 ? state().keyBits : size;
        // Tests the number after the default is filled in, so a configured size is held to the
        // same three values.
        if (bits != 2048 && bits != 3072 && bits != 4096)
            throw Failure(Code::badArgument, "RSA keys have 2048, 3072 or 4096 bits, not " + std::to_string(bits));
        key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    }
    if (!key) failWithOpenSsl(Code::cryptoFailure, "the key pair cannot be made");
    return key;
}

// A key pair for `subject`, signed request in Base64 DER; the private key goes into the store
// (extractable when `flags` bit 0 is set) only once the request is made.
std::string makeRequest(Text subject, bool ec, Number size, Number flags)
{
    // Parsed before the key is made, so a malformed subject fails without the slow key generation.
    auto name = parseSubject(required(subject, "subject"));
    auto key = newKey(ec, size);
    X509ReqPtr request(X509_REQ_new());
    // Version 0 is how PKCS#10 encodes version 1. Subject and public key must be set before
    // signing, which covers both; X509_REQ_sign returns a length, hence the test against 0. The
    // digest is SHA-256 whatever algorithm is configured.
    if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
        X509_REQ_set_subject_name(request.get(), name.get()) != 1 || X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
        X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
        failWithOpenSsl(Code::cryptoFailure, "the certificate request cannot be made");
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request.get(), &der);
    if (length <= 0) failWithOpenSsl(Code::cryptoFailure, "the certificate request cannot be encoded");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);

    // The key is labelled with the first common name, so "CN=A,O=B" gives "A". Without one, or if
    // it cannot be converted or is empty, the label stays "request".
    const int cn = X509_NAME_get_index_by_NID(name.get(), NID_commonName, -1);
    std::string label = "request";
    if (cn >= 0) {
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), cn)));
        if (n > 0) label.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    }
    Store::open(true)->importKey(key.get(), label, (flags & 1) != 0);
    return encodeBase64(bytes);
}

// Stores the first certificate of `text` whose key waits in the store.
void acceptCertificate(Text text)
{
    auto certificates = parseCertificates(required(text, "certificate text"));
    auto store = Store::open(true);
    // An answer may carry issuer certificates too; those without a key in the store are passed
    // over, in the order of the text.
    for (auto& certificate : certificates) {
        const auto id = keyId(X509_get0_pubkey(certificate.get()));
        auto key = store->keyWithId(id);
        if (!key) continue;
        bool present = false;
        // Compares key ids, not certificate bytes: an entry already stored for this key stops the
        // import, so accepting the same answer twice adds no duplicate.
        for (const auto& entry : store->entries())
            present = present || entry.certificate.id == lumivane::token::Bytes(id.begin(), id.end());
        if (!present) store->importCertificate(certificate.get(), id, key->label);
        // Runs also when the certificate was already present, so a repeated accept still refreshes
        // what CAPI_GetRtnCert answers.
        state().returnedCertificate = encodeBase64(certificateDer(certificate.get()));
        describe(certificate.get());
        return;
    }
    throw Failure(Code::noPendingKey, "no key in the store belongs to the certificate");
}

// Decrypted bytes leave as text, so binary content is reported as badEncoding instead of being
// returned garbled.
std::string utf8Text(std::string bytes)
{
    if (!lumivane::isValidUtf8(bytes)) throw Failure(Code::badEncoding, "the decrypted data is not UTF-8 text");
    return bytes;
}

}  // namespace

// ---- hashes ----------------------------------------------------------------------------------

CAPI_EXPORT Text Hash(Text text, Number algorithm)
{
    // The arguments are converted inside the lambda too, so a Failure from them reaches textCall
    // like one from the hashing itself.
    return textCall(Clears::error, [&] { return hexLower(digestOf(configuredDigest(algorithm), required(text, "data text"))); });
}

CAPI_EXPORT Text HashFile(Text path, Number algorithm)
{
    return textCall(Clears::error, [&] { return hexLower(digestOfFile(configuredDigest(algorithm), required(path, "file path"))); });
}

// ---- signatures ------------------------------------------------------------------------------

CAPI_EXPORT Text SignPkcs7(Text text, Number flags)
{
    return textCall(Clears::error, [&] { return signText(text, flags); });
}

CAPI_EXPORT Text SignPkcs7Hashed(Text hash, Number)
{
    return textCall(Clears::error, [&] {
        // The 0 lets the length alone name the algorithm: 48 bytes are signed as SHA-384.
        auto [digest, md] = givenDigest(hash, 0);
        return encodeBase64(withSigningKey([&](EVP_PKEY* key, X509* cert) { return cmsSignDigest(key, cert, digest, md); }));
    });
}

CAPI_EXPORT Text SignPkcs1(Text text, Number algorithm)
{
    return textCall(Clears::error, [&] {
        const std::string data = required(text, "data text");
        const EVP_MD* md = configuredDigest(algorithm);
        // The certificate goes unused because a bare PKCS#1 signature has no place for it; a
        // verifier must get it separately.
        return encodeBase64(withSigningKey([&](EVP_PKEY* key, X509*) { return rawSign(key, md, data); }));
    });
}

CAPI_EXPORT Text SignPkcs1Hashed(Text hash, Number algorithm)
{
    return textCall(Clears::error, [&] {
        auto [digest, md] = givenDigest(hash, algorithm);
        return encodeBase64(withSigningKey([&](EVP_PKEY* key, X509*) { return rawSignDigest(key, md, digest); }));
    });
}

CAPI_EXPORT Text CAPI_Sign(Text text, Text subjectText, Number algorithm, Number flags)
{
    return textCall(Clears::error, [&] {
        const std::string data = required(text, "data text");
        const EVP_MD* md = configuredDigest(algorithm);
        const std::string subject = arg(subjectText);
        if (subject.empty())
            return encodeBase64(withSigningKey([&](EVP_PKEY* key, X509* cert) {
                return cmsSign(key, cert, {}, data, md, (flags & 1) != 0);
            }));
        // Signs with the named store entry and does not go through withSigningKey. The locals are
        // destroyed in reverse order, so the key and the entry are released before the store they
        // came from.
        auto store = Store::open(false);
        auto entry = store->entryWithSubject(subject);
        auto key = store->signingKey(entry);
        return encodeBase64(cmsSign(key.get(), entry.x509.get(), {}, data, md, (flags & 1) != 0));
    });
}

CAPI_EXPORT Text CAPI_PFXSign(Text text, Text pfxPath, Text password, Number algorithm, Number flags)
{
    return textCall(Clears::error, [&] {
        const std::string data = required(text, "data text");
        const EVP_MD* md = configuredDigest(algorithm);
        auto pfx = readPfx(required(pfxPath, "PFX path"), arg(password));
        // Holds borrowed pointers, so `pfx` must live until cmsSign returns. Unlike SignPkcs7,
        // this export puts the chain into the signature.
        std::vector<X509*> chain;
        for (auto& c : pfx.chain) chain.push_back(c.get());
        return encodeBase64(cmsSign(pfx.key.get(), pfx.certificate.get(), chain, data, md, (flags & 1) != 0));
    });
}

// ---- certificate requests --------------------------------------------------------------------

CAPI_EXPORT Text CreatePKCS10(Text subject, Number bits, Number flags)
{
    return textCall(Clears::error, [&] {
        std::string csr = makeRequest(subject, false, bits, flags);
        // Reached only when the request was made, so a failure keeps the earlier one readable.
        state().csrForSign = csr;
        return csr;
    });
}

CAPI_EXPORT Number CreatePKCS10Pair(Text subject, Number bits, Number flags)
{
    return statusCall([&] {
        // Two separate key pairs under one subject, hence with the same label. Both requests are
        // ready before either is stored in the state, so GetCsrForSign and GetCsrForEncrypt never
        // answer halves of two pairs because the second failed.
        std::string sign = makeRequest(subject, false, bits, flags);
        std::string encrypt = makeRequest(subject, false, bits, flags);
        state().csrForSign = sign;
        state().csrForEncrypt = encrypt;
    });
}

CAPI_EXPORT Text CreateEccPKCS10(Text subject, Number bits)
{
    return textCall(Clears::error, [&] {
        std::string csr = makeRequest(subject, true, bits, state().genKeyFlags);
        state().csrForSign = csr;
        return csr;
    });
}

CAPI_EXPORT Text GetCsrForSign() { return textCall(Clears::nothing, [] { return state().csrForSign; }); }
CAPI_EXPORT Text GetCsrForEncrypt() { return textCall(Clears::nothing, [] { return state().csrForEncrypt; }); }

CAPI_EXPORT Number AcceptPKCS7(Text text) { return statusCall([&] { acceptCertificate(text); }); }
CAPI_EXPORT Number AcceptPKCS7Ecc(Text text) { return statusCall([&] { acceptCertificate(text); }); }
CAPI_EXPORT Text CAPI_GetRtnCert() { return textCall(Clears::nothing, [] { return state().returnedCertificate; }); }

// ---- encryption ------------------------------------------------------------------------------

CAPI_EXPORT Text CertEncryptPkcs7(Text text, Text certificates, Number, Number)
{
    return textCall(Clears::error, [&] {
        const std::string data = required(text, "data text");
        // Owns the parsed certificates while `recipients` only points to them, so it must outlive
        // the cmsEnvelope call.
        std::vector<lumivane::X509Ptr> given;
        if (!arg(certificates).empty()) given = parseCertificates(arg(certificates));
        std::vector<X509*> recipients;
        for (auto& c : given) recipients.push_back(c.get());
        if (recipients.empty()) recipients.push_back(signerCertificate());
        return encodeBase64(cmsEnvelope(recipients, data));
    });
}

CAPI_EXPORT Text CertDecryptPkcs7(Text envelope, Number)
{
    return textCall(Clears::error, [&] {
        const std::string der = decodeBase64Text(required(envelope, "envelope"));
        // The UTF-8 test comes after decryption, so an envelope that opens can still end in
        // badEncoding if it holds binary data.
        return utf8Text(withPrivateKey([&](EVP_PKEY* key, X509* cert) { return cmsOpen(key, cert, der); }));
    });
}

CAPI_EXPORT Text SymEncrypt(Text text, Text password, Number, Number)
{
    return textCall(Clears::error, [&] {
        return encodeBase64(symEncrypt(required(text, "data text"), required(password, "password")));
    });
}

CAPI_EXPORT Text SymDecrypt(Text sealed, Text password, Number, Number)
{
    return textCall(Clears::error, [&] {
        // Decodes, decrypts, then tests for UTF-8. A wrong password already fails at the tag as
        // decryptFailed and never reaches the text test.
        return utf8Text(symDecrypt(decodeBase64Text(required(sealed, "encrypted text")), required(password, "password")));
    });
}
