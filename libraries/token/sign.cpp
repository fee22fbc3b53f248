// Hashes (OpenSSL) and signatures made by the token without any OpenSSL key object.
#include "token/token.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "common/openssl_ptr.h"

namespace lumivane::token {
namespace {

// DER prefixes of the DigestInfo of each hash (RFC 8017, section 9.2, note 1).
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The switch has no default, so a compiler that checks enum switches can point out a hash added
// without a case; such a value would get the SHA-256 prefix. evpMd() has the same shape and must
// change together with this one.
ByteView digestInfoPrefix(HashAlgorithm hash) {
    switch (hash) {
    case HashAlgorithm::sha1: return kSha1Prefix;
    case HashAlgorithm::sha384: return kSha384Prefix;
    case HashAlgorithm::sha512: return kSha512Prefix;
    case HashAlgorithm::sha256: break;
    }
    return kSha256Prefix;
}

// Runs one signing operation and returns the token's bytes unchanged; the input must already have
// the form the mechanism expects. The operation is active from C_SignInit to the last C_Sign, so
// nothing else may sign on this session in between.
std::optional<Bytes> tokenSign(Session& session, const PrivateKey& key, CK_MECHANISM_TYPE mechanismType,
                               ByteView input, Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return std::nullopt;
    }
    auto* f = session.functions();
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    if (!check(f->C_SignInit(session.handle(), &mechanism, key.handle), "C_SignInit", error)) return std::nullopt;
    // C_Sign takes a non-const pointer for the data, hence the cast.
    auto* data = const_cast<unsigned char*>(input.data());
    CK_ULONG length = 0;
    // On failure C_Sign ends the operation itself; a successful size query leaves it active.
    if (!check(f->C_Sign(session.handle(), data, input.size(), nullptr, &length), "C_Sign", error)) return std::nullopt;
    // The size query may report more than the signature needs, so the buffer is cut to the length
    // the second call writes back.
    Bytes signature(length);
    if (!check(f->C_Sign(session.handle(), data, input.size(), signature.data(), &length), "C_Sign", error))
        return std::nullopt;
    signature.resize(length);
    return signature;
}

}  // namespace

// These numbers are not the enum's values: 1 means SHA-1 here, but the enumerator with value 1 is
// sha256, so a cast cannot replace the switch.
std::optional<HashAlgorithm> hashFromNumber(int number) {
    switch (number) {
    case 0: case 2: case 256: return HashAlgorithm::sha256;
    case 1: case 160: return HashAlgorithm::sha1;
    case 3: case 384: return HashAlgorithm::sha384;
    case 4: case 512: return HashAlgorithm::sha512;
    default: return std::nullopt;
    }
}

const EVP_MD* evpMd(HashAlgorithm hash) {
    switch (hash) {
    case HashAlgorithm::sha1: return EVP_sha1();
    case HashAlgorithm::sha384: return EVP_sha384();
    case HashAlgorithm::sha512: return EVP_sha512();
    case HashAlgorithm::sha256: break;
    }
    return EVP_sha256();
}

std::optional<Bytes> digest(HashAlgorithm hash, ByteView data, Error& error) {
    // The buffer starts at the largest digest size and is cut to the real one, for SHA-256 from 64
    // to 32 bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &length, evpMd(hash), nullptr)) {
        fail(error, kOpenSsl, "digest failed");
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::optional<Bytes> digestFile(HashAlgorithm hash, const std::string& path, Error& error, uint64_t maxSize) {
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || !EVP_DigestInit_ex(context.get(), evpMd(hash), nullptr)) {
        fail(error, kOpenSsl, "digest failed");
        return std::nullopt;
    }
    UserFileProblem problem;
    // The callback cannot stop the reading, so a failed update is remembered: once false, the flag
    // stays false even if later blocks succeed.
    bool updated = true;
    const bool read = readUserFileBlocks(
        path, [&](ByteView block) { updated = EVP_DigestUpdate(context.get(), block.data(), block.size()) && updated; },
        problem, maxSize);
    if (!read) {
        failFile(error, problem, path);
        return std::nullopt;
    }
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!updated || !EVP_DigestFinal_ex(context.get(), out.data(), &length)) {
        fail(error, kOpenSsl, "digest failed");
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::optional<Bytes> signDigest(Session& session, const PrivateKey& key, HashAlgorithm hash, ByteView digestBytes,
                                Error& error) {
    // The DigestInfo prefix is fixed for a digest of exactly this length; any other length would
    // make the RSA input malformed.
    if (digestBytes.size() != static_cast<size_t>(EVP_MD_get_size(evpMd(hash)))) {
        fail(error, kBadInput, "the digest has the wrong length for its hash");
        return std::nullopt;
    }
    // CKM_RSA_PKCS only pads and signs, so the DigestInfo is built here: for SHA-256, 19 prefix
    // bytes and 32 digest bytes, 51 in all. CKM_ECDSA below takes the bare digest.
    if (key.kind == KeyKind::rsa) {
        ByteView prefix = digestInfoPrefix(hash);
        Bytes info(prefix.begin(), prefix.end());
        info.insert(info.end(), digestBytes.begin(), digestBytes.end());
        return tokenSign(session, key, CKM_RSA_PKCS, info, error);
    }
    auto raw = tokenSign(session, key, CKM_ECDSA, digestBytes, error);
    if (!raw) return std::nullopt;
    // r and s are halves of equal length, for P-256 32 bytes each out of 64. Zero is even, so the
    // empty case needs its own test.
    if (raw->empty() || raw->size() % 2 != 0) {
        fail(error, kOpenSsl, "the token gave a malformed ECDSA signature");
        return std::nullopt;
    }
    // PKCS#11 gives r || s; X.509 and CMS want the DER ECDSA-Sig-Value.
    const EcdsaSigPtr sig = ecdsaSigFromHalves(raw->data(), raw->size());
    if (!sig) {
        fail(error, kOpenSsl, "cannot encode the ECDSA signature");
        return std::nullopt;
    }
    // With a null pointer i2d_ECDSA_SIG allocates the buffer itself; it is copied into the result
    // and must be released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) {
        fail(error, kOpenSsl, "cannot encode the ECDSA signature");
        return std::nullopt;
    }
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::optional<Bytes> signData(Session& session, const PrivateKey& key, HashAlgorithm hash, ByteView data,
                              Error& error) {
    // The data is hashed here, so the token receives only the digest, and a failed hash never
    // reaches it.
    auto hashed = digest(hash, data, error);
    if (!hashed) return std::nullopt;
    return signDigest(session, key, hash, *hashed, error);
}

}  // namespace lumivane::token
