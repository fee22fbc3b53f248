// A program folder for a CMainFrame: a fresh localhost certificate and key made on the spot,
// setting.ini with a free port, and a private HOME and TMPDIR for the process (the frame's Firefox
// set-up and its log folder look there, never at the real user's). The frame gets a settable
// tick counter and no shutdown grace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/openssl_ptr.h"
#include "shell/main_frame.h"
#include "support/agent_process.h"
#include "support/scoped_environment.h"
#include "support/test_doubles.h"

namespace lumivane::test {

inline void writeDer(const std::string& path, const std::vector<unsigned char>& der) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                static_cast<std::streamsize>(der.size()));
}

// A self-signed P-256 certificate for localhost and its PKCS#8 key, both DER.
inline void writeLocalhostCredentials(const std::string& certFile, const std::string& keyFile) {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::vector<unsigned char> der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    writeDer(certFile, der);

    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    std::vector<unsigned char> keyDer(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr)));
    out = keyDer.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    writeDer(keyFile, keyDer);
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// No request is in flight when a test ends its frame: no grace, unless the test run asks for one
// with $LUMIVANE_SHUTDOWN_GRACE_MS as the agent reads it.
inline std::chrono::milliseconds shutdownGrace() {
    const char* value = std::getenv("LUMIVANE_SHUTDOWN_GRACE_MS");
    return std::chrono::milliseconds(value ? std::atoi(value) : 0);
}

class FrameFolder {
public:
    explicit FrameFolder(bool credentials = true) : folder_(root_.path() + "/program"), port_(freeLocalPort()) {
        for (const std::string& dir : {folder_, root_.path() + "/home", root_.path() + "/tmp"}) {
            ::mkdir(dir.c_str(), 0700);
        }
        environment_.set("HOME", root_.path() + "/home");
        environment_.set("TMPDIR", root_.path() + "/tmp/");
        environment_.unset("XDG_CONFIG_HOME");
        if (credentials) writeLocalhostCredentials(folder_ + "/localhost.crt.der", folder_ + "/localhost.key.der");
        std::ofstream(folder_ + "/setting.ini") << "[Agent]\nport=" << port_ << "\n";
    }

    const std::string& folder() const { return folder_; }
    int port() const { return port_; }

    std::unique_ptr<CMainFrame> makeFrame(bool showTrayIcon = true) const {
        auto frame = std::make_unique<CMainFrame>(showTrayIcon, folder_, fakeTickCount);
        frame->setShutdownGrace(shutdownGrace());
        return frame;
    }

private:
    TempFolder root_;
    ScopedEnvironment environment_;  // restored before root_ goes
    std::string folder_;
    int port_;
};

}  // namespace lumivane::test
