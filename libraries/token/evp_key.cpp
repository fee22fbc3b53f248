// An OpenSSL key whose private operations are done by a token key.
//
// OpenSSL 3 routes keys that carry their own RSA_METHOD or EC_KEY_METHOD ("foreign" keys)
// through its built-in code paths, so every OpenSSL function that signs (CMS, X.509 requests,
// EVP_DigestSign) works with such a key unchanged. These method interfaces are deprecated in
// OpenSSL 3 in favour of providers; a provider would take several hundred lines for the same
// two callbacks, so this file alone uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "token/token.h"

#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "common/openssl_ptr.h"

namespace lumivane::token {
namespace {

// What a token-backed OpenSSL key reaches: the session (owned by the caller) and the key.
struct KeyContext {
    Session* session;
    PrivateKey key;
};

// The context hangs on the key in the "app data" slot (ex_data index 0, which has no callbacks)
// and is freed by the methods' finish callbacks: no function of this library stays registered
// with OpenSSL once the library is unloaded.
constexpr int kAppData = 0;

int (*defaultRsaFinish)(RSA*) = nullptr;
void (*defaultEcFinish)(EC_KEY*) = nullptr;

int rsaFinish(RSA* rsa) {
    delete static_cast<KeyContext*>(RSA_get_ex_data(rsa, kAppData));
    RSA_set_ex_data(rsa, kAppData, nullptr);
    return defaultRsaFinish ? defaultRsaFinish(rsa) : 1;
}

void ecFinish(EC_KEY* ec) {
    delete static_cast<KeyContext*>(EC_KEY_get_ex_data(ec, kAppData));
    EC_KEY_set_ex_data(ec, kAppData, nullptr);
    if (defaultEcFinish) defaultEcFinish(ec);
}

int rsaPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    auto* context = static_cast<KeyContext*>(RSA_get_ex_data(rsa, kAppData));
    if (!context || padding != RSA_PKCS1_PADDING) return -1;
    auto* f = context->session->functions();
    if (!f) return -1;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const CK_SESSION_HANDLE session = context->session->handle();
    if (f->C_SignInit(session, &mechanism, context->key.handle) != CKR_OK) return -1;
    CK_ULONG size = static_cast<CK_ULONG>(RSA_size(rsa));
    if (f->C_Sign(session, const_cast<unsigned char*>(from), static_cast<CK_ULONG>(length), to, &size) != CKR_OK)
        return -1;
    return static_cast<int>(size);
}

// The methods live as long as the library: freed when it is unloaded, when no key of ours is
// left (every token key is freed by the call that made it).
struct RsaMethod {
    RSA_METHOD* method;
    RsaMethod() : method(RSA_meth_dup(RSA_PKCS1_OpenSSL())) {
        if (!method) return;
        defaultRsaFinish = RSA_meth_get_finish(method);
        RSA_meth_set1_name(method, "token RSA");
        RSA_meth_set_priv_enc(method, rsaPrivateEncrypt);
        RSA_meth_set_finish(method, rsaFinish);
    }
    ~RsaMethod() { RSA_meth_free(method); }
};

RSA_METHOD* rsaMethod() {
    static RsaMethod holder;
    return holder.method;
}

ECDSA_SIG* ecSign(const unsigned char* digest, int length, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
    auto* context = static_cast<KeyContext*>(EC_KEY_get_ex_data(ec, kAppData));
    if (!context) return nullptr;
    auto* f = context->session->functions();
    if (!f) return nullptr;
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    const CK_SESSION_HANDLE session = context->session->handle();
    if (f->C_SignInit(session, &mechanism, context->key.handle) != CKR_OK) return nullptr;
    unsigned char raw[2 * 66 + 2];
    CK_ULONG size = sizeof raw;
    if (f->C_Sign(session, const_cast<unsigned char*>(digest), static_cast<CK_ULONG>(length), raw, &size) != CKR_OK ||
        size == 0 || size % 2 != 0)
        return nullptr;
    return ecdsaSigFromHalves(raw, static_cast<size_t>(size)).release();
}

struct EcMethod {
    EC_KEY_METHOD* method;
    EcMethod() : method(EC_KEY_METHOD_new(EC_KEY_OpenSSL())) {
        if (!method) return;
        int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                    EC_KEY*) = nullptr;
        int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        EC_KEY_METHOD_get_sign(method, &sign, &setup, nullptr);
        // The built-in ECDSA_sign encodes what sign_sig gives; only sign_sig goes to the token.
        EC_KEY_METHOD_set_sign(method, sign, setup, ecSign);
        int (*init)(EC_KEY*) = nullptr;
        int (*copy)(EC_KEY*, const EC_KEY*) = nullptr;
        int (*setGroup)(EC_KEY*, const EC_GROUP*) = nullptr;
        int (*setPrivate)(EC_KEY*, const BIGNUM*) = nullptr;
        int (*setPublic)(EC_KEY*, const EC_POINT*) = nullptr;
        EC_KEY_METHOD_get_init(method, &init, &defaultEcFinish, &copy, &setGroup, &setPrivate, &setPublic);
        EC_KEY_METHOD_set_init(method, init, ecFinish, copy, setGroup, setPrivate, setPublic);
    }
    ~EcMethod() { EC_KEY_METHOD_free(method); }
};

EC_KEY_METHOD* ecMethod() {
    static EcMethod holder;
    return holder.method;
}

TokenEvpKey rsaKey(EVP_PKEY* publicKey, KeyContext* context) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &e);
    RSA* rsa = RSA_new();
    if (!rsa || !n || !e || !RSA_set0_key(rsa, n, e, nullptr)) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        delete context;
        return nullptr;
    }
    RSA_set_method(rsa, rsaMethod());
    RSA_set_ex_data(rsa, kAppData, context);  // freed with the RSA from here on
    TokenEvpKey key(EVP_PKEY_new());
    if (!key || !EVP_PKEY_assign_RSA(key.get(), rsa)) {
        RSA_free(rsa);
        return nullptr;
    }
    return key;
}

TokenEvpKey ecKey(EVP_PKEY* publicKey, KeyContext* context) {
    char group[80] = {};
    size_t groupLength = 0;
    unsigned char point[256];
    size_t pointLength = 0;
    EC_KEY* ec = nullptr;
    if (EVP_PKEY_get_utf8_string_param(publicKey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) &&
        EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength))
        ec = EC_KEY_new_by_curve_name(OBJ_sn2nid(group));
    const unsigned char* p = point;
    if (!ec || !o2i_ECPublicKey(&ec, &p, static_cast<long>(pointLength))) {
        EC_KEY_free(ec);
        delete context;
        return nullptr;
    }
    EC_KEY_set_method(ec, ecMethod());
    EC_KEY_set_ex_data(ec, kAppData, context);
    TokenEvpKey key(EVP_PKEY_new());
    if (!key || !EVP_PKEY_assign_EC_KEY(key.get(), ec)) {
        EC_KEY_free(ec);
        return nullptr;
    }
    return key;
}

}  // namespace

TokenEvpKey makeTokenEvpKey(Session& session, const PrivateKey& key, EVP_PKEY* publicKey, Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return nullptr;
    }
    if (!publicKey) {
        fail(error, kBadInput, "no public key");
        return nullptr;
    }
    const bool rsa = EVP_PKEY_is_a(publicKey, "RSA");
    const bool ec = EVP_PKEY_is_a(publicKey, "EC");
    if ((key.kind == KeyKind::rsa && !rsa) || (key.kind == KeyKind::ec && !ec)) {
        fail(error, kUnsupportedKey, "the certificate's key and the token key are of different kinds");
        return nullptr;
    }
    auto* context = new KeyContext{&session, key};
    TokenEvpKey result = rsa ? rsaKey(publicKey, context) : ecKey(publicKey, context);
    if (!result) fail(error, kOpenSsl, "cannot make an OpenSSL key for the token key");
    return result;
}

}  // namespace lumivane::token
