// What the end-to-end tests of the project's own component libraries share: whether a component
// is built, the value of an answer, openssl's own check of a signature made through the agent, a
// large file that takes no room, a certificate store with a user's key, and a software token.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "support/agent_process.h"

namespace lumivane::test {

// Whether the component library `fileName` is built in components/ of the build folder.
inline bool componentBuilt(const std::string& fileName) {
    struct stat info {};
    return ::stat((std::string(LUMIVANE_BINARY_DIR) + "/components/" + fileName).c_str(), &info) == 0;
}

// The text between "||0||" and the closing "||" of an answer with code 0, else nullopt.
inline std::optional<std::string> valueOf(const std::string& answer) {
    const std::string head = "||0||";
    if (answer.rfind(head, 0) != 0 || answer.size() < head.size() + 2 || answer.substr(answer.size() - 2) != "||")
        return std::nullopt;
    return answer.substr(head.size(), answer.size() - head.size() - 2);
}

// openssl cms -verify of a DER signature against `caFile`; true when it verifies, with the signed
// content in `content`.
inline bool opensslVerifies(const std::string& folder, const std::string& base64, const std::string& caFile,
                            std::string& content, std::string& output) {
    const auto der = base64Decode(base64);
    if (!der) {
        output = "not Base64: " + base64;
        return false;
    }
    const std::string signature = folder + "/signature.der";
    const std::string contentFile = folder + "/content";
    writeText(signature, std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
    const int status = runProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", signature, "-CAfile", caFile,
                                   "-out", contentFile},
                                  &output);
    content = readText(contentFile);
    return status == 0;
}

// A file of `length` bytes that takes no room on the disk.
inline bool makeSparseFile(const std::string& path, uint64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    if (fd >= 0) ::close(fd);
    return made;
}

// The certificate store of the CAPI tests: the PFX's password, friendly name and subject.
inline const std::string kPassword = "pfx-pass 1";
inline const std::string kNickname = "Lumivane Store Signer";
inline const std::string kSubject = "Lumivane Store Signer E2E";

// A test CA, a signer's key and certificate issued by it, the PFX of both (the CA as its chain),
// and an empty NSS database, all in a folder of their own.
class StoreMaterial {
public:
    StoreMaterial() {
        if (runProgram({"sh", "-c", "command -v certutil"}) != 0) {
            skipReason_ = "certutil is not installed (Debian package libnss3-tools)";
            return;
        }
        made_ = step({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                      ca(), "-subj", "/CN=Lumivane E2E Test CA", "-days", "30", "-addext",
                      "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"}) &&
                step({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("signer.key"), "-out",
                      path("signer.csr"), "-subj", "/O=Lumivane/CN=" + kSubject}) &&
                step({"sh", "-c",
                      "printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=clientAuth,emailProtection\\n' > " +
                          path("signer.ext")}) &&
                step({"openssl", "x509", "-req", "-in", path("signer.csr"), "-CA", ca(), "-CAkey", path("ca.key"),
                      "-CAcreateserial", "-days", "30", "-extfile", path("signer.ext"), "-out", path("signer.crt")}) &&
                step({"openssl", "pkcs12", "-export", "-inkey", path("signer.key"), "-in", path("signer.crt"),
                      "-certfile", ca(), "-name", kNickname, "-passout", "pass:" + kPassword, "-out", pfx()}) &&
                step({"mkdir", database()}) && step({"certutil", "-N", "--empty-password", "-d", store()});
    }

    const std::string& skipReason() const { return skipReason_; }
    bool made() const { return made_; }
    const std::string& output() const { return output_; }
    std::string path(const std::string& name) const { return root_.path() + "/" + name; }
    std::string ca() const { return path("ca.crt"); }
    std::string pfx() const { return path("signer.pfx"); }
    std::string database() const { return path("nssdb"); }
    std::string store() const { return "sql:" + database(); }

private:
    bool step(const std::vector<std::string>& argv) {
        std::string out;
        const bool ok = runProgram(argv, &out) == 0;
        output_ += out;
        return ok;
    }

    TempFolder root_;
    std::string output_;
    std::string skipReason_;
    bool made_ = false;
};

// The token of the PKCS11 tests: its user PIN and its signer's name.
inline const std::string kPin = "246810";
inline const std::string kSigner = "Lumivane Test Signer";

inline std::string script(const char* name) { return std::string(LUMIVANE_SOURCE_DIR) + "/scripts/" + name; }

// A SoftHSM2 token of its own, with the test CA, its signer's key and certificate.
class SoftwareToken {
public:
    explicit SoftwareToken(const std::string& keyType) {
        if (runProgram({script("software-token.sh"), "--module"}, &module_) != 0) {
            skipReason_ = "SoftHSM2 is not installed (Debian package softhsm2): " + module_;
            return;
        }
        while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
        if (runProgram({"sh", "-c", "command -v pkcs11-tool"}) != 0) {
            skipReason_ = "pkcs11-tool is not installed (Debian package opensc)";
            return;
        }
        made_ = runProgram({script("software-token.sh"), "--dir", folder(), "--pin", kPin, "--key-type", keyType},
                           &output_) == 0;
    }

    const std::string& skipReason() const { return skipReason_; }
    bool made() const { return made_; }
    const std::string& output() const { return output_; }
    const std::string& module() const { return module_; }
    std::string folder() const { return root_ / "token"; }
    std::string conf() const { return folder() + "/softhsm2.conf"; }
    std::string ca() const { return folder() + "/test-ca.crt.pem"; }

private:
    TempFolder root_;
    std::string module_;
    std::string output_;
    std::string skipReason_;
    bool made_ = false;
};

}  // namespace lumivane::test
