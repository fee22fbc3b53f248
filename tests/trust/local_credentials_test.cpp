/*
 * Checks the credentials from makeLocalCredentials by parsing them back into OpenSSL objects and
 * verifying the certificate as a TLS client would, with the generated CA as the sole trust anchor.
 * The helpers turn the PEM and DER fields into certificate and key objects, which the first test
 * examines for names, key match and CA limits. The second test calls the generators twice to show
 * that the results differ and that the install secrets have the expected shape.
 */
#include "trust/local_credentials.h"

#include <gtest/gtest.h>

#include <regex>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/openssl_ptr.h"

namespace lumivane {
namespace {

X509Ptr caOf(const LocalCredentials& credentials) {
    auto bio = memoryBio(credentials.caCertificatePem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr certificateOf(const LocalCredentials& credentials) {
    // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a local pointer
    // and not the string's own.
    const auto* der = reinterpret_cast<const unsigned char*>(credentials.certificateDer.data());
    return X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(credentials.certificateDer.size())));
}

EvpPkeyPtr keyOf(const LocalCredentials& credentials) {
    const auto* der = reinterpret_cast<const unsigned char*>(credentials.privateKeyDer.data());
    return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(credentials.privateKeyDer.size())));
}

// Verifies the certificate against the CA alone, as a browser that trusts only that CA, for
// the host name or IP address given.
int verify(X509* ca, X509* certificate, const char* host, const char* ip) {
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
    // The null last argument means no intermediate certificates, so the CA itself must have signed
    // the certificate.
    X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // Demands a certificate usable for a TLS server; a sound chain with the wrong key usage is
    // refused.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    return X509_verify_cert(context.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
}

TEST(LocalCredentialsTest, TheCertificateIsTrustedThroughItsCaForLocalhostOnly) {
    const auto credentials = makeLocalCredentials();
    ASSERT_TRUE(credentials);
    const X509Ptr ca = caOf(*credentials);
    const X509Ptr certificate = certificateOf(*credentials);
    const EvpPkeyPtr key = keyOf(*credentials);
    // Null means that a field did not parse; the test stops here because the calls below use all
    // three objects.
    ASSERT_TRUE(ca && certificate && key);

    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1) << "the key belongs to the certificate";
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(verify(ca.get(), certificate.get(), "localhost", nullptr), X509_V_OK);
    EXPECT_EQ(verify(ca.get(), certificate.get(), nullptr, "127.0.0.1"), X509_V_OK);
    // The chain itself is sound, so the error is the name mismatch: example.com is the name asked
    // for, not one the certificate carries.
    EXPECT_EQ(verify(ca.get(), certificate.get(), "example.com", nullptr), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(X509_check_ca(certificate.get()), 0) << "the localhost certificate cannot sign certificates";

    // The CA may vouch for nothing but localhost and 127.0.0.1, and for no CA below it.
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    // The search starts at the beginning with -1 and gives a negative result when the extension is
    // absent, so the index must be asserted before it is used.
    const int constraints = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
    ASSERT_GE(constraints, 0);
    EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), constraints)));
    // X509_get_pathlen gives -1 when there is no limit, so 0 shows that the limit is really set.
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_NE(X509_cmp(ca.get(), certificate.get()), 0);
}

TEST(LocalCredentialsTest, EveryCallMakesOtherKeysAndSecrets) {
    const auto first = makeLocalCredentials();
    const auto second = makeLocalCredentials();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->privateKeyDer, second->privateKeyDer);
    EXPECT_NE(first->caCertificatePem, second->caCertificatePem);
    // The second CA does not vouch for the first certificate.
    EXPECT_NE(verify(caOf(*second).get(), certificateOf(*first).get(), "localhost", nullptr), X509_V_OK);

    const InstallSecrets a = makeInstallSecrets();
    const InstallSecrets b = makeInstallSecrets();
    for (const InstallSecrets* s : {&a, &b}) {
        // regex_match must cover the whole string, so a longer key fails too. The 64 hex digits
        // stand for 32 bytes.
        EXPECT_TRUE(std::regex_match(s->settingKey, std::regex("[0-9A-F]{64}"))) << s->settingKey;
        EXPECT_TRUE(std::regex_match(s->defaultServerAuthCode, std::regex("[A-Z0-9]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}")))
            << s->defaultServerAuthCode;
        EXPECT_TRUE(std::regex_match(s->symCryptText, std::regex("[A-Za-z0-9]{8}"))) << s->symCryptText;
    }
    EXPECT_NE(a.settingKey, b.settingKey);
    EXPECT_NE(a.defaultServerAuthCode, b.defaultServerAuthCode);
}

}  // namespace
}  // namespace lumivane
