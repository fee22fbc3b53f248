// Helpers shared by the Firefox set-up tests: certificates made on the spot, throw-away folders,
// a log recorder and a way to run a tool and read what it prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/openssl_ptr.h"
#include "shell/logger.h"
#include "support/agent_process.h"

namespace lumivane::testing {

// The der bytes are taken after signing, so they match x509 only as long as x509 is not changed
// afterwards.
struct TestCertificate {
    X509Ptr x509;
    std::vector<uint8_t> der;
};

using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;

// Each entry is appended as a component of its own, O before CN. Equal common names thus give
// equal names, which is what lets a leaf's issuer match its CA's subject.
inline X509NamePtr makeName(const std::string& commonName) {
    X509NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Lumivane Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return name;
}

// The first call only measures. The second moves its pointer past the bytes written, so it gets a
// separate variable.
inline std::vector<uint8_t> derOf(X509* x509) {
    const int length = i2d_X509(x509, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(x509, &out);
    return der;
}

// X509_add_ext stores a copy, so the extension made here still has to be freed.
inline void addExtension(X509* x509, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x509, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x509, ext, -1);
    X509_EXTENSION_free(ext);
}

inline EvpPkeyPtr makeKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// A certificate with the given serial (hex) and issuer name, signed by `signer` (itself when
// null). With `isCa` it is a CA; otherwise a localhost server certificate.
inline TestCertificate makeCertificate(const std::string& serialHex, const std::string& issuerName, EVP_PKEY* key,
                                       bool isCa = false, EVP_PKEY* signer = nullptr, X509* issuer = nullptr) {
    // The issuer argument serves only as context for the extensions. The name in the certificate
    // comes from issuerName, so a caller passing a signer must give that CA's common name.
    TestCertificate cert{X509Ptr(X509_new()), {}};
    X509* x = cert.x509.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    // BN_hex2bn allocates a number only when the pointer it is given holds null.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, serialHex.c_str());
    BignumPtr serial(bn);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x));
    const X509NamePtr issuerNamePtr = makeName(issuerName);
    X509_set_issuer_name(x, issuerNamePtr.get());
    const X509NamePtr subject = makeName(isCa ? issuerName : "localhost");
    X509_set_subject_name(x, subject.get());
    // The validity runs from an hour ago to seven days ahead, so the certificate is already valid
    // when made, even for a slightly slower clock.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    if (isCa) {
        addExtension(x, issuer ? issuer : x, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, issuer ? issuer : x, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, issuer ? issuer : x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(x, issuer ? issuer : x, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers the names, dates, key and extensions, so signing must come after all of
    // them, and the encoding after signing.
    X509_sign(x, signer ? signer : key, EVP_sha256());
    cert.der = derOf(x);
    return cert;
}

using lumivane::test::TempFolder;

// The temporary stream closes at the end of its statement, so the content is written out before
// the caller goes on. An existing file is replaced.
inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, just like an empty one.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mutex lets one thread log while another reads. lines() hands out a copy, so callers can walk
// it without the lock.
class LineRecorder : public LogSink {
public:
    void appendLine(const std::string& line) override {
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines without their time stamps: "DEBUG - text".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // lines() takes the lock itself; holding it here as well would lock a non-recursive mutex
        // twice.
        for (const auto& line : lines()) {
            // In "[10:00:00] DEBUG - text" the match is at 9, so the text from 11 on is kept. A
            // line without the mark stays whole.
            const auto level = line.find("] ");
            out.push_back(level == std::string::npos ? line : line.substr(level + 2));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct RunResult {
    // Stays -1 when the tool could not be started or was ended by a signal.
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs a tool to its end and collects what it prints; the test waits for it.
inline RunResult runTool(const std::vector<std::string>& argv) {
    RunResult result;
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
    // for outputs 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv must start with the program's path.
    const int rc = ::posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n = 0;
        // Reading comes before waiting, because a tool that fills the pipe would block and never
        // exit. The end shows only once every write end is closed, the parent's own included.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(fds[0]);
    return result;
}

}  // namespace lumivane::testing
