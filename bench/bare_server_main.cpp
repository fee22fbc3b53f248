// The baseline of the request benchmark: cpp-httplib's SSLServer with the agent's certificate
// and library settings, answering every GET of /VESK with the body the agent gives GetVersion.
//
// usage: bare_server CERT.der KEY.der PORT
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>

#include "common/openssl_ptr.h"
#include "platform/files.h"

int main(int argc, char** argv) {
    using namespace lumivane;
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_server CERT.der KEY.der PORT\n");
        return 2;
    }
    const auto cert = readWholeFile(argv[1]);
    const auto key = readWholeFile(argv[2]);
    if (!cert || !key) return 1;
    BioPtr certBio(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())));
    BioPtr keyBio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
    X509Ptr x509(d2i_X509_bio(certBio.get(), nullptr));
    EvpPkeyPtr pkey(d2i_PrivateKey_bio(keyBio.get(), nullptr));
    httplib::SSLServer server(x509.get(), pkey.get());
    server.set_tcp_nodelay(true);
    server.Get("/VESK", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("||0||1.0.0.1||", "text/plain; charset=utf-8");
    });
    signal(SIGPIPE, SIG_IGN);
    return server.listen("localhost", std::atoi(argv[3])) ? 0 : 1;
}
