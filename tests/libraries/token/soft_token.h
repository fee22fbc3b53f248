// SoftHSM2 tokens for the token core and component tests: a test CA with RSA and EC signing
// certificates made once per run with OpenSSL, and a fresh token per test in its own folder
// (own SOFTHSM2_CONF), filled with pkcs11-tool.
#pragma once

#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/scoped_environment.h"

namespace lumivane::test {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kUserPin = "123456";
inline constexpr const char* kSoPin = "12345678";

// True when SoftHSM2, softhsm2-util, pkcs11-tool and openssl are installed.
bool softTokenToolsPresent();

// Files made once per test run (PEM unless named .der).
struct TestPki {
    std::string folder;
    std::string caCert, caKey;
    std::string rsaCert, rsaCertDer, rsaKey, rsaKeyDer;  // signing certificate with id 01
    std::string ecCert, ecCertDer, ecKey, ecKeyDer;      // signing certificate with id 02
    std::string loneCertDer;                             // id 03, no key on the token
    std::string expiredCertDer;                          // id 04, expired, no key
};
const TestPki& testPki();

// Runs a program; fails the test (and returns false) when it exits with a non-zero status.
bool runOk(const std::vector<std::string>& argv, std::string* output = nullptr);

class SoftToken {
public:
    // Token "test" with user PIN kUserPin: RSA key and certificate (id 01), EC key and
    // certificate (id 02), a certificate without key (id 03). SOFTHSM2_CONF points at it while
    // the object lives.
    explicit SoftToken(bool withObjects = true);
    bool ready() const { return ready_; }
    const std::string& folder() const { return folder_.path(); }
    std::string tokenFolder() const { return folder_ / "tokens"; }
    // What pkcs11-tool takes to reach this token.
    std::vector<std::string> tool(std::vector<std::string> arguments) const;
    // Takes the token out: its folder goes away under the running module.
    void remove();

private:
    TempFolder folder_;
    ScopedEnvironment environment_;
    bool ready_ = false;
};

}  // namespace lumivane::test
