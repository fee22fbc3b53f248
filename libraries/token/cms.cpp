// CMS SignedData and PKCS#10 requests signed by a token key, built by OpenSSL.
#include "token/token.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include "common/openssl_ptr.h"

namespace lumivane::token {
namespace {

using X509ReqPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;

// Fails with OpenSSL's own text of its last error appended.
void failOpenSsl(Error& error, const std::string& what) {
    // Taken before fail() so that the text can be appended; code 0 means nothing was queued, and
    // `what` then stands alone.
    const OpenSslError queued = takeOpenSslError();
    fail(error, kOpenSsl, queued.code == 0 ? what : what + ": " + queued.text);
}

// The encoder is a template argument, so one body serves both CMS and requests. Given a null
// output pointer, it allocates the buffer itself, which is freed here after the copy.
template <class T, int (*I2d)(const T*, unsigned char**)>
std::optional<Bytes> toDer(const T* object, Error& error) {
    unsigned char* der = nullptr;
    const int length = I2d(object, &der);
    if (length <= 0) {
        failOpenSsl(error, "cannot encode");
        return std::nullopt;
    }
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// The common part of signCms and signCmsFile: `content` is read to its end during CMS_final, so
// the caller must keep its source alive until this returns.
std::optional<Bytes> signCmsBio(Session& session, const PrivateKey& key, X509* signer, BIO* content,
                                const CmsOptions& options, Error& error) {
    if (!signer) {
        fail(error, kBadInput, "no signer certificate");
        return std::nullopt;
    }
    // The public half comes from the certificate, since CMS_add1_signer refuses a key that does
    // not match the signer.
    TokenEvpKey tokenKey = makeTokenEvpKey(session, key, X509_get0_pubkey(signer), error);
    if (!tokenKey) return std::nullopt;
    // Drops errors left by earlier calls, which failOpenSsl could otherwise report as the cause of
    // a failure here.
    ERR_clear_error();
    // CMS_BINARY keeps the content byte for byte, without converting line ends. CMS_PARTIAL leaves
    // the structure open so that a signer with the chosen hash can be added before CMS_final.
    // CMS_DETACHED leaves the content out of the result.
    const unsigned int flags = CMS_BINARY | CMS_PARTIAL | (options.detached ? CMS_DETACHED : 0u);
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    // CMS_add1_signer adds the content type and signing time attributes; CMS_final adds the
    // message digest and has the key sign the DER of the attributes.
    if (!cms || !CMS_add1_signer(cms.get(), signer, tokenKey.get(), evpMd(options.hash), CMS_BINARY | CMS_NOSMIMECAP)) {
        failOpenSsl(error, "cannot prepare the signature");
        return std::nullopt;
    }
    if (!CMS_final(cms.get(), content, nullptr, flags & ~CMS_PARTIAL)) {
        // The token's own failure (a removed token, a logged-out session) shows as a failed
        // signature: ask the session for the real reason.
        Error tokenError;
        if (!session.alive(tokenError)) {
            ERR_clear_error();
            error = tokenError;
        } else {
            failOpenSsl(error, "the token did not sign");
        }
        return std::nullopt;
    }
    return toDer<CMS_ContentInfo, i2d_CMS_ContentInfo>(cms.get(), error);
}

// "/CN=a/O=b" or "CN=a, O=b" as an X509_NAME (UTF-8 values).
X509NamePtr parseName(std::string_view text) {
    X509NamePtr name(X509_NAME_new());
    // A leading "/" selects that separator, so "/CN=Doe, Ann" keeps its comma. There is no
    // escaping: "CN=Doe, Ann" splits into "CN=Doe" and "Ann", and the second part is refused
    // because it has no "=".
    const char separator = !text.empty() && text.front() == '/' ? '/' : ',';
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        // Empty parts are skipped, such as the one before the leading "/" or after a trailing
        // separator.
        if (!part.empty()) {
            const size_t equals = part.find('=');
            // Only the first "=" divides field from value, so "CN=a=b" has the value "a=b". An
            // empty field or value refuses the whole name.
            if (equals == std::string_view::npos || equals == 0 || equals + 1 == part.size()) return nullptr;
            const std::string field(part.substr(0, equals));
            const std::string value(part.substr(equals + 1));
            // The first -1 takes the length from the terminating zero, the second appends at the
            // end, and 0 starts a new RDN, so the entries keep the order of the text. A field name
            // OpenSSL does not know makes the call fail.
            if (!X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
                return nullptr;
        }
        start = end + 1;
    }
    // Text that is empty or holds only separators and spaces ends here.
    if (X509_NAME_entry_count(name.get()) == 0) return nullptr;
    return name;
}

}  // namespace

std::optional<Bytes> signCms(Session& session, const PrivateKey& key, X509* signer, ByteView content,
                             const CmsOptions& options, Error& error) {
    // The BIO reads the caller's bytes in place without copying them, so `content` must stay valid
    // until signing is done.
    BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) {
        failOpenSsl(error, "out of memory");
        return std::nullopt;
    }
    return signCmsBio(session, key, signer, bio.get(), options, error);
}

std::optional<Bytes> signCmsFile(Session& session, const PrivateKey& key, X509* signer, const std::string& path,
                                 const CmsOptions& options, Error& error, uint64_t maxSize) {
    // Shared by opening and reading: the BIO is made with it, and it is looked at again once
    // signing has consumed the file.
    UserFileProblem problem;
    auto file = UserFile::open(path, problem, maxSize);
    if (!file) {
        failFile(error, problem, path);
        return std::nullopt;
    }
    BioPtr bio = userFileBio(*file, problem);
    if (!bio) {
        failOpenSsl(error, "out of memory");
        return std::nullopt;
    }
    auto der = signCmsBio(session, key, signer, bio.get(), options, error);
    // A read that failed (or a file that grew beyond the bound) ends the content early, which
    // OpenSSL may take for its end: such a signature is never handed out.
    if (problem) {
        ERR_clear_error();
        // Replaces whatever error signCmsBio set, because the failed read is the real cause.
        failFile(error, problem, path);
        return std::nullopt;
    }
    return der;
}

// The request carries the public key from `key.publicKeyInfo` and is signed by the token key in
// `key.key`, which proves possession of the private half. The subject is parsed first, so a bad
// one is refused before the token is used.
std::optional<Bytes> makeCsr(Session& session, const GeneratedKey& key, std::string_view subject, HashAlgorithm hash,
                             Error& error) {
    X509NamePtr name = parseName(subject);
    if (!name) {
        ERR_clear_error();
        fail(error, kBadInput, "the subject is not a name such as /CN=Name/O=Organisation");
        return std::nullopt;
    }
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy.
    const unsigned char* p = key.publicKeyInfo.data();
    EvpPkeyPtr publicKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.publicKeyInfo.size())));
    if (!publicKey) {
        failOpenSsl(error, "cannot read the public key");
        return std::nullopt;
    }
    TokenEvpKey tokenKey = makeTokenEvpKey(session, key.key, publicKey.get(), error);
    if (!tokenKey) return std::nullopt;
    X509ReqPtr request(X509_REQ_new());
    // Version 0 is the encoded value for PKCS#10 version 1.
    if (!request || !X509_REQ_set_version(request.get(), 0) || !X509_REQ_set_subject_name(request.get(), name.get()) ||
        !X509_REQ_set_pubkey(request.get(), publicKey.get())) {
        failOpenSsl(error, "cannot build the request");
        return std::nullopt;
    }
    // Success returns the signature's size rather than 1, hence the test for zero or less.
    if (X509_REQ_sign(request.get(), tokenKey.get(), evpMd(hash)) <= 0) {
        Error tokenError;
        // As in signCmsBio, a session that is no longer alive explains the failure better than
        // OpenSSL's queue does.
        if (!session.alive(tokenError)) {
            ERR_clear_error();
            error = tokenError;
        } else {
            failOpenSsl(error, "the token did not sign the request");
        }
        return std::nullopt;
    }
    return toDer<X509_REQ, i2d_X509_REQ>(request.get(), error);
}

}  // namespace lumivane::token
