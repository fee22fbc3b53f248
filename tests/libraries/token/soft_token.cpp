/*
 * Builds the keys, certificates and SoftHSM2 tokens that tests run against, by driving the
 * openssl, softhsm2-util and pkcs11-tool commands. The first testPki call makes the key material
 * and later callers share it through one static object, while each SoftToken sets up its own token
 * folder and configuration and copies that material in. Keys come before their certificates and
 * PEM files before their DER forms, since later steps read what earlier ones wrote. The building
 * commands go through runOk, which records a test failure and returns false; the SoftToken
 * constructor answers that by leaving ready() false.
 */
#include "soft_token.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "common/openssl_ptr.h"

namespace lumivane::test {
namespace {

// The shell is needed because "command -v" is built into it; the name is pasted in unquoted, so
// callers pass plain program names.
bool onPath(const std::string& program) {
    return runProgram({"sh", "-c", "command -v " + program}) == 0;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += a + " ";
    return out;
}

// A certificate for `key` signed by the CA, valid for 30 days.
void issue(const TestPki& pki, const std::string& key, const std::string& subject, const std::string& out) {
    const std::string csr = pki.folder + "/request.csr";
    runOk({"openssl", "req", "-new", "-key", key, "-subj", subject, "-out", csr});
    // The serial comes from the subject: the remainder is 0 to 99999, so adding 2 gives 2 to
    // 100001.
    runOk({"openssl", "x509", "-req", "-in", csr, "-CA", pki.caCert, "-CAkey", pki.caKey, "-set_serial",
           std::to_string(std::hash<std::string>{}(subject) % 100000 + 2), "-days", "30", "-out", out});
}

// A certificate that expired yesterday (the openssl command of this Debian cannot date one back).
void issueExpired(const TestPki& pki, const std::string& keyPem, const std::string& outDer) {
    auto readKey = [](const std::string& path) {
        BioPtr bio(BIO_new_file(path.c_str(), "r"));
        return EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    };
    BioPtr caBio(BIO_new_file(pki.caCert.c_str(), "r"));
    X509Ptr ca(caBio ? PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr) : nullptr);
    EvpPkeyPtr caKey = readKey(pki.caKey);
    EvpPkeyPtr key = readKey(keyPem);
    ASSERT_TRUE(ca && caKey && key);
    X509Ptr certificate(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 99);
    OpenSslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Expired Certificate"), -1, -1, 0);
    X509_set_subject_name(certificate.get(), name.get());
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca.get()));
    // Offsets are seconds from now: -172800 and -86400 give a validity of one day that ended a day
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -86400);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because it covers the fields set above; X509_sign returns the signature's
    // size, or 0 on failure.
    ASSERT_GT(X509_sign(certificate.get(), caKey.get(), EVP_sha256()), 0);
    BioPtr out(BIO_new_file(outDer.c_str(), "wb"));
    ASSERT_TRUE(out && i2d_X509_bio(out.get(), certificate.get()));
}

void toDer(const std::string& pem, const std::string& der) { runOk({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der}); }

}  // namespace

bool softTokenToolsPresent() {
    return std::filesystem::exists(kSoftHsmModule) && onPath("softhsm2-util") && onPath("pkcs11-tool") && onPath("openssl");
}

// The output is handed over even when the program fails. EXPECT records the failure without
// leaving the caller, which decides by the returned value whether to go on.
bool runOk(const std::vector<std::string>& argv, std::string* output) {
    std::string text;
    const int status = runProgram(argv, &text);
    if (output) *output = text;
    EXPECT_EQ(status, 0) << joined(argv) << "\n" << text;
    return status == 0;
}

const TestPki& testPki() {
    static std::unique_ptr<TempFolder> folder;
    static TestPki pki;
    // A filled folder name marks the set as made. It is set before the commands run, so they run
    // once per process, whatever their outcome.
    if (!pki.folder.empty()) return pki;
    folder = std::make_unique<TempFolder>();
    pki.folder = folder->path();
    auto f = [&](const char* name) { return pki.folder + "/" + name; };
    pki.caKey = f("ca.key");
    pki.caCert = f("ca.pem");
    runOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.caKey, "-subj", "/CN=Test CA/O=Lumivane Test",
           "-days", "30", "-out", pki.caCert});
    // A signer: its key (PEM and DER) and its certificate from the CA (PEM and DER), files NAME.*.
    const auto signer = [&](const std::string& name, const char* algorithm, const char* option, const char* subject,
                            std::string& key, std::string& keyDer, std::string& cert, std::string& certDer) {
        // The references are members of pki, so each path lands there. The tests hand the PEM
        // files to openssl, and SoftToken writes the DER ones to the token.
        key = f((name + ".key").c_str());
        keyDer = f((name + ".key.der").c_str());
        runOk({"openssl", "genpkey", "-algorithm", algorithm, "-pkeyopt", option, "-out", key});
        runOk({"openssl", "pkey", "-in", key, "-outform", "DER", "-out", keyDer});
        cert = f((name + ".pem").c_str());
        certDer = f((name + ".der").c_str());
        issue(pki, key, subject, cert);
        toDer(cert, certDer);
    };
    signer("rsa", "RSA", "rsa_keygen_bits:2048", "/CN=RSA Signer/O=Lumivane Test", pki.rsaKey, pki.rsaKeyDer, pki.rsaCert,
           pki.rsaCertDer);
    signer("ec", "EC", "ec_paramgen_curve:P-256", "/CN=EC Signer/O=Lumivane Test", pki.ecKey, pki.ecKeyDer, pki.ecCert,
           pki.ecCertDer);
    // One key serves both the lone and the expired certificate; its path stays local, so no
    // SoftToken ever stores it.
    const std::string loneKey = f("lone.key");
    runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", loneKey});
    issue(pki, loneKey, "/CN=Lone Certificate", f("lone.pem"));
    pki.loneCertDer = f("lone.der");
    toDer(f("lone.pem"), pki.loneCertDer);
    pki.expiredCertDer = f("expired.der");
    issueExpired(pki, loneKey, pki.expiredCertDer);
    return pki;
}

SoftToken::SoftToken(bool withObjects) {
    std::filesystem::create_directories(tokenFolder());
    const std::string conf = folder_ / "softhsm2.conf";
    writeText(conf, "directories.tokendir = " + tokenFolder() + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // This must precede the commands below: they inherit the variable and find the token folder
    // through it.
    environment_.set("SOFTHSM2_CONF", conf);
    if (!runOk({"softhsm2-util", "--init-token", "--free", "--label", "test", "--pin", kUserPin, "--so-pin", kSoPin}))
        return;
    if (withObjects) {
        const TestPki& pki = testPki();
        // The id ties a key to its certificate: 01 and 02 appear twice, 03 only as a certificate.
        const std::vector<std::vector<std::string>> writes = {
            {"--write-object", pki.rsaKeyDer, "--type", "privkey", "--id", "01", "--label", "rsa"},
            {"--write-object", pki.rsaCertDer, "--type", "cert", "--id", "01", "--label", "rsa"},
            {"--write-object", pki.ecKeyDer, "--type", "privkey", "--id", "02", "--label", "ec"},
            {"--write-object", pki.ecCertDer, "--type", "cert", "--id", "02", "--label", "ec"},
            {"--write-object", pki.loneCertDer, "--type", "cert", "--id", "03", "--label", "lone"},
        };
        for (const auto& write : writes) {
            std::vector<std::string> arguments = {"--login", "--pin", kUserPin};
            arguments.insert(arguments.end(), write.begin(), write.end());
            if (!runOk(tool(arguments))) return;
        }
    }
    ready_ = true;
}

std::vector<std::string> SoftToken::tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", kSoftHsmModule});
    return arguments;
}

void SoftToken::remove() {
    // With an error code remove_all reports instead of throwing. Only the tokens folder goes;
    // softhsm2.conf beside it stays.
    std::error_code ignored;
    std::filesystem::remove_all(tokenFolder(), ignored);
}

}  // namespace lumivane::test
