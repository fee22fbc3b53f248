/*
 * Turns keys, certificates and byte strings into hashes, signatures, envelopes and sealed texts,
 * and hands back raw binary that the exports then write as hex or Base64. No function keeps state
 * between calls, so each result depends on the arguments and, for encryption, on fresh random
 * bytes. New CMS structures leave through derOf. symEncrypt and symDecrypt share the constants
 * below and symKey, so a change to the layout or the key derivation has to fit both. A failed
 * OpenSSL step generally goes through failWithOpenSsl, which takes its detail from the error
 * queue.
 */
#include "crypto.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "files.h"

namespace lumivane::capi {
namespace {

constexpr std::string_view kSymMagic = "LV1";
// The count is not written into the sealed text, so a new value here makes texts sealed earlier
// fail in symDecrypt.
constexpr int kSymIterations = 100000;
// Twelve bytes is OpenSSL's default GCM nonce length, which is why neither direction sets one;
// another length would need an extra control call before the nonce is given.
constexpr size_t kSaltLength = 16, kNonceLength = 12, kTagLength = 16, kKeyLength = 32;

// Frees the list but not the certificates in it: they are borrowed and stay with whoever filled
// the vector.
void freeCertStack(STACK_OF(X509)* stack) { sk_X509_free(stack); }
using CertStack = std::unique_ptr<STACK_OF(X509), decltype(&freeCertStack)>;

CertStack stackOf(const std::vector<X509*>& certs)
{
    CertStack stack(sk_X509_new_null(), &freeCertStack);
    for (X509* c : certs) sk_X509_push(stack.get(), c);
    return stack;
}

// Encodes into a buffer that OpenSSL allocates because `der` starts as null; the bytes are copied
// out before that buffer is freed.
std::string derOf(CMS_ContentInfo* cms)
{
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    if (length <= 0) failWithOpenSsl(Code::cryptoFailure, "the CMS structure cannot be encoded");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::string bytesOf(const unsigned char* data, size_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Repeats exactly for the same password and salt, which is how symDecrypt regains the key from the
// stored salt. `salt` must point to kSaltLength bytes.
std::vector<unsigned char> symKey(std::string_view password, const unsigned char* salt)
{
    std::vector<unsigned char> key(kKeyLength);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltLength, kSymIterations,
                          EVP_sha256(), kKeyLength, key.data()) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the key cannot be derived from the password");
    return key;
}

}  // namespace

const EVP_MD* digestFor(int32_t number, int32_t fallback)
{
    // The fallback passes through the same switch, so an unknown one is refused too. With number 0
    // and fallback 384 the result is SHA-384; with 0 and 0 the number stays 0 and gives SHA-256.
    if (number == 0) number = fallback;
    switch (number) {
    case 0: case 2: case 256: case 0x800C: return EVP_sha256();
    case 1: case 160: case 0x8004: return EVP_sha1();
    case 3: case 384: case 0x800D: return EVP_sha384();
    case 4: case 512: case 0x800E: return EVP_sha512();
    default: throw Failure(Code::badArgument, "unknown hash algorithm number " + std::to_string(number));
    }
}

const EVP_MD* digestForLength(size_t length)
{
    switch (length) {
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: throw Failure(Code::badArgument, "a hash of " + std::to_string(length) + " bytes is not SHA-1 or SHA-2");
    }
}

std::string digestOf(const EVP_MD* md, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the hash cannot be computed");
    return bytesOf(out, length);
}

std::string digestOfFile(const EVP_MD* md, const std::string& path)
{
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) failWithOpenSsl(Code::cryptoFailure, "hash start");
    token::UserFileProblem problem;
    bool updated = true;
    const bool read = token::readUserFileBlocks(
        path,
        [&](std::span<const unsigned char> block) {
            // The callback returns nothing, so a failed update is remembered here and tested after
            // the reading. One failure keeps `updated` false for good.
            updated = EVP_DigestUpdate(ctx.get(), block.data(), block.size()) == 1 && updated;
        },
        problem);
    // Thrown before the digest is finished, so a file read only in part yields no hash.
    if (!read) throwFileFailure(problem, path);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!updated || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the hash cannot be computed");
    return bytesOf(out, length);
}

std::string cmsSign(EVP_PKEY* key, X509* signer, const std::vector<X509*>& chain, std::string_view content,
                    const EVP_MD* md, bool detached)
{
    // CMS_BINARY keeps the content bytes from being rewritten as MIME text with CRLF line ends.
    // CMS_PARTIAL leaves the structure open, so that a signer with a chosen digest can be added
    // before CMS_final.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0u);
    auto certs = stackOf(chain);
    CmsPtr cms(CMS_sign(nullptr, nullptr, certs.get(), nullptr, flags));
    if (!cms || !CMS_add1_signer(cms.get(), signer, key, md, flags))
        failWithOpenSsl(Code::cryptoFailure, "the signature cannot be prepared");
    auto in = memoryBio(content);
    // Hashes the content, fills in the message digest and signs, so the signer must already have
    // been added.
    if (CMS_final(cms.get(), in.get(), nullptr, flags) != 1) failWithOpenSsl(Code::cryptoFailure, "signing failed");
    return derOf(cms.get());
}

// Works without the content because a CMS signature with signed attributes covers those
// attributes, and the content enters only as its digest. Both attributes must therefore be set
// before CMS_SignerInfo_sign. The caller has to pass a digest that `md` really made; givenDigest
// pairs them by length.
std::string cmsSignDigest(EVP_PKEY* key, X509* signer, std::string_view digest, const EVP_MD* md)
{
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | CMS_DETACHED;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    CMS_SignerInfo* si = cms ? CMS_add1_signer(cms.get(), signer, key, md, flags) : nullptr;
    if (!si) failWithOpenSsl(Code::cryptoFailure, "the signature cannot be prepared");
    // What CMS_final would add after hashing the content itself.
    if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                     static_cast<int>(digest.size())) ||
        !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) ||
        CMS_SignerInfo_sign(si) != 1)
        failWithOpenSsl(Code::cryptoFailure, "signing failed");
    return derOf(cms.get());
}

std::string rawSignDigest(EVP_PKEY* key, const EVP_MD* md, std::string_view digest)
{
    if (digest.size() != static_cast<size_t>(EVP_MD_get_size(md)))
        throw Failure(Code::badArgument, "the hash has the wrong length for its algorithm");
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    // Naming the digest makes RSA signing wrap the hash in a DigestInfo that states the algorithm,
    // as PKCS#1 v1.5 verifiers expect. The context must be initialised for signing before it takes
    // settings.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the signature cannot be prepared");
    // Padding exists only for RSA; an EC key would reject the setting.
    if (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the signature cannot be prepared");
    size_t length = 0;
    auto in = reinterpret_cast<const unsigned char*>(digest.data());
    // A null output asks only for the largest possible size. The second call sets `length` to the
    // bytes written, which can be fewer for DER ECDSA, so the result is cut to it.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, in, digest.size()) != 1)
        failWithOpenSsl(Code::cryptoFailure, "signing failed");
    std::vector<unsigned char> out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, in, digest.size()) != 1)
        failWithOpenSsl(Code::cryptoFailure, "signing failed");
    return bytesOf(out.data(), length);
}

// Hashes and signs in one step. With an RSA key the result equals rawSignDigest over the digest of
// the same data, since PKCS#1 v1.5 is OpenSSL's default padding and has no random part.
std::string rawSign(EVP_PKEY* key, const EVP_MD* md, std::string_view data)
{
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the signature cannot be prepared");
    size_t length = 0;
    auto in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &length, in, data.size()) != 1)
        failWithOpenSsl(Code::cryptoFailure, "signing failed");
    std::vector<unsigned char> out(length);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, in, data.size()) != 1)
        failWithOpenSsl(Code::cryptoFailure, "signing failed");
    return bytesOf(out.data(), length);
}

std::string cmsEnvelope(const std::vector<X509*>& recipients, std::string_view content)
{
    auto certs = stackOf(recipients);
    auto in = memoryBio(content);
    // The content is encrypted once under a random key, and that key is wrapped for each
    // recipient, so any one of them can open the envelope.
    CmsPtr cms(CMS_encrypt(certs.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY));
    if (!cms) failWithOpenSsl(Code::cryptoFailure, "the envelope cannot be made");
    return derOf(cms.get());
}

std::string cmsOpen(EVP_PKEY* key, X509* certificate, std::string_view der)
{
    // d2i moves the pointer it is given past what it has read, hence a separate variable.
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        failWithOpenSsl(Code::badEncoding, "the data is not a CMS envelope");
    auto out = BioPtr(BIO_new(BIO_s_mem()));
    // The certificate selects the recipient entry that `key` is tried on.
    if (CMS_decrypt(cms.get(), key, certificate, nullptr, out.get(), CMS_BINARY) != 1)
        failWithOpenSsl(Code::decryptFailed, "the envelope was not made for this certificate's key");
    return bioBytes(out.get());
}

std::string symEncrypt(std::string_view plain, std::string_view password)
{
    unsigned char salt[kSaltLength], nonce[kNonceLength];
    // Fresh values for each call make the same text and password seal differently. GCM must not
    // see one nonce twice under the same key.
    if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(nonce, sizeof nonce) != 1)
        failWithOpenSsl(Code::cryptoFailure, "no random bytes");
    auto key = symKey(password, salt);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // GCM gives out as many bytes as it takes in. The spare 16 keep the buffer from being empty
    // for an empty text, as a null output would turn the update into additional data.
    std::vector<unsigned char> out(plain.size() + 16);
    int length = 0, last = 0;
    const auto* magic = reinterpret_cast<const unsigned char*>(kSymMagic.data());
    // The order is fixed: key and nonce, then the magic as additional data (null output), then the
    // text, then the final step. The `length` set by the magic is overwritten by the text's.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, magic, static_cast<int>(kSymMagic.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &last) != 1)
        failWithOpenSsl(Code::cryptoFailure, "encryption failed");
    unsigned char tag[kTagLength];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1)
        failWithOpenSsl(Code::cryptoFailure, "encryption failed");
    OPENSSL_cleanse(key.data(), key.size());
    // A text of 5 bytes gives 3 + 16 + 12 + 5 + 16 = 52 bytes.
    return std::string(kSymMagic) + bytesOf(salt, sizeof salt) + bytesOf(nonce, sizeof nonce) +
           bytesOf(out.data(), static_cast<size_t>(length + last)) + bytesOf(tag, sizeof tag);
}

std::string symDecrypt(std::string_view sealed, std::string_view password)
{
    const size_t overhead = kSymMagic.size() + kSaltLength + kNonceLength + kTagLength;
    // The size is tested first because the subtraction below is unsigned and would wrap. The
    // overhead is 47 bytes, so 52 sealed bytes leave 5 of ciphertext, and exactly 47 leave none.
    if (sealed.size() < overhead || sealed.substr(0, kSymMagic.size()) != kSymMagic)
        throw Failure(Code::badEncoding, "the text was not made by SymEncrypt");
    auto bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* salt = bytes + kSymMagic.size();
    const unsigned char* nonce = salt + kSaltLength;
    const unsigned char* cipher = nonce + kNonceLength;
    const size_t cipherLength = sealed.size() - overhead;
    std::vector<unsigned char> tag(cipher + cipherLength, cipher + cipherLength + kTagLength);
    auto key = symKey(password, salt);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(cipherLength + 16);
    int length = 0, last = 0;
    const auto* magic = reinterpret_cast<const unsigned char*>(kSymMagic.data());
    // EVP_DecryptFinal_ex compares the tag, so the tag must be set before it, and `out` counts as
    // unproven until it returns 1. Collecting the outcome in `ok` instead of throwing lets the key
    // be wiped on failure as well.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &length, magic, static_cast<int>(kSymMagic.size())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), out.data(), &length, cipher, static_cast<int>(cipherLength)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &last) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    // The Failure below carries no OpenSSL detail, so leftover errors are dropped here; otherwise
    // a later failWithOpenSsl could report them.
    ERR_clear_error();
    if (!ok) throw Failure(Code::decryptFailed, "wrong password, or the text was changed");
    return bytesOf(out.data(), static_cast<size_t>(length + last));
}

}  // namespace lumivane::capi
