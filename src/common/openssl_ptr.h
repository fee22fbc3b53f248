// Owning handles for OpenSSL objects: every object the agent creates is freed by its owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace lumivane {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const noexcept { Free(p); }
};

template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

inline void freeBio(BIO* b) { BIO_free_all(b); }

using BioPtr = OpenSslPtr<BIO, freeBio>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;

// An ECDSA signature from its raw form r || s (two halves of `size` bytes, as PKCS#11 and the
// TPM give it); null when it cannot be made.
inline EcdsaSigPtr ecdsaSigFromHalves(const unsigned char* raw, size_t size) {
    const int half = static_cast<int>(size / 2);
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw, half, nullptr);
    BIGNUM* s = BN_bin2bn(raw + half, half, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return nullptr;
    }
    return sig;
}

// The first failure in OpenSSL's queue of this thread: its code (0 when there is none) and its
// text (empty when there is none).
struct OpenSslError {
    unsigned long code = 0;
    std::string text;
};

// Takes the first failure from the queue and empties it, so that a later call on this thread
// (TLS code on a worker) never reads a failure that is not its own.
inline OpenSslError takeOpenSslError() {
    OpenSslError error;
    error.code = ERR_get_error();
    if (error.code != 0) {
        char text[256];
        ERR_error_string_n(error.code, text, sizeof text);
        error.text = text;
    }
    ERR_clear_error();
    return error;
}

// A read-only memory BIO over `bytes`, which must outlive it.
inline BioPtr memoryBio(std::string_view bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// What a memory BIO holds.
inline std::string bioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string{};
}

}  // namespace lumivane
