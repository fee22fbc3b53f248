// The web layer's transport on Windows: cpp-httplib's TLS server and client over the cross-built
// OpenSSL, on the loopback, with each TLS version the agent serves.
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/paths.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// A P-256 key and a self-signed certificate for "localhost", written as PEM files.
class TestCredentials {
public:
    TestCredentials() : folder_(fs::path(tempFolder()) / "lumivane-tls-test") {
        fs::create_directories(folder_);
        std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
        std::unique_ptr<X509, CertFree> cert(X509_new());
        // The X.509 version field counts from zero, so 2 means v3.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Validity starts 60 seconds in the past, so the certificate is already valid when the
        // handshake checks it, and ends an hour from now.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Using the subject as issuer makes the certificate self-signed. Signing comes last
        // because the signature covers every field set above.
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        std::unique_ptr<FILE, FileClose> keyFile(std::fopen(keyPath().c_str(), "wb"));
        std::unique_ptr<FILE, FileClose> certFile(std::fopen(certPath().c_str(), "wb"));
        // The chain stops at the first failure, so no PEM write gets a null file. The null cipher
        // leaves the key unencrypted, so loading it needs no passphrase. Both files are closed,
        // and so flushed, when the constructor returns.
        ok_ = keyFile && certFile && PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) &&
              PEM_write_X509(certFile.get(), cert.get());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TestCredentials() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    bool ok() const { return ok_; }
    std::string keyPath() const { return (folder_ / "key.pem").string(); }
    std::string certPath() const { return (folder_ / "cert.pem").string(); }

private:
    fs::path folder_;
    bool ok_ = false;
};

class TlsVersionTest : public ::testing::TestWithParam<int> {};

TEST_P(TlsVersionTest, ServerAnswersOverLoopback) {
    TestCredentials credentials;
    ASSERT_TRUE(credentials.ok());
    httplib::SSLServer server(credentials.certPath().c_str(), credentials.keyPath().c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/VESK", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("echo " + request.get_param_value("x"), "text/plain");
    });
    // Binding before the thread starts gives the client a known port, and an early connection
    // waits in the socket's queue until the accept loop runs.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    httplib::SSLClient client("127.0.0.1", port);
    // The certificate is self-signed, so no trusted root vouches for it, and it names localhost
    // while the client dials an IP address.
    client.enable_server_certificate_verification(false);
    // Equal minimum and maximum leave the handshake one version to agree on, so a server without
    // it fails the request.
    SSL_CTX_set_min_proto_version(client.ssl_context(), GetParam());
    SSL_CTX_set_max_proto_version(client.ssl_context(), GetParam());
    const auto result = client.Get("/VESK?x=%E6%96%87");
    // Stop and join come before the assertions: a failed ASSERT returns at once, and destroying a
    // joinable thread terminates the process.
    server.stop();
    serving.join();
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    // The query's %E6%96%87 must arrive decoded as the three bytes E6 96 87.
    EXPECT_EQ(result->body, "echo \xe6\x96\x87");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "tls1_2" : "tls1_3"; });

}  // namespace
}  // namespace lumivane
