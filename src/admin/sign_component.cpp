/*
 * Signs component files in place with a code-signing key and certificate. The key, the certificate
 * and the optional chain are read and checked once, before the first file is touched, and signOne
 * then handles the files in the order given. The first file that fails ends the run, and files
 * signed before it keep their new signatures.
 */
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <optional>

#include "admin/admin_commands.h"
#include "platform/files.h"
#include "trust/appended_signature.h"
#include "trust/file_signer.h"
#include "trust/key_files.h"
#include "trust/regular_file.h"

namespace lumivane::admin {
namespace {

// Frees the certificates together with the stack, since readChain pushes each one without keeping
// another owner for it.
struct CertStackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Every certificate of a PEM file; an empty file name gives an empty stack.
std::optional<CertStack> readChain(const std::string& path) {
    CertStack stack(sk_X509_new_null());
    if (path.empty()) return stack;
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return std::nullopt;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(stack.get(), cert);
    // A chain file that yields no certificate is an error, so a wrong path or format does not pass
    // for a signature made without a chain.
    if (sk_X509_num(stack.get()) == 0) return std::nullopt;
    return stack;
}

// Signs one file in place; the reason on failure.
std::optional<std::string> signOne(const std::string& path, X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain) {
    const auto file = readRegularFile(path);
    if (!file) return "cannot read " + path;
    // Signing again replaces the old signature instead of signing it.
    const std::string_view content = unsignedContent(*file);
    const std::string signature = signContent(content, cert, key, chain);
    // Checked before the write, so a file that cannot be signed keeps its old content.
    if (signature.empty()) return "cannot sign " + path;
    if (!writeFileAtomically(path, appendSignature(content, signature), modeToKeep(path, 0644))) return "cannot write " + path;
    return std::nullopt;
}

}  // namespace

int signComponent(const AdminArgs& args) {
    if (!args.has("--key") || !args.has("--cert") || args.positional.empty()) {
        return fail("sign-component needs --key, --cert and at least one FILE");
    }
    const auto key = readPrivateKeyPem(args.option("--key"));
    const auto cert = readCertificate(args.option("--cert"));
    if (!key || !cert) return fail("cannot read the signer's key or certificate");
    // A signature made with a key that does not match could not be verified with the certificate
    // that goes with it.
    if (X509_check_private_key(cert.get(), key.get()) != 1) return fail("the key does not belong to the certificate");
    // Both tests are needed: for a certificate without the extendedKeyUsage extension, OpenSSL
    // reports every usage bit as set, so the first test alone would accept it. The flag shows that
    // the extension is really there.
    if ((X509_get_extended_key_usage(cert.get()) & XKU_CODE_SIGN) == 0 ||
        (X509_get_extension_flags(cert.get()) & EXFLAG_XKUSAGE) == 0) {
        return fail("the certificate is not for code signing (extendedKeyUsage codeSigning)");
    }
    const auto chain = readChain(args.option("--chain"));
    if (!chain) return fail("cannot read certificates from " + args.option("--chain"));
    for (const auto& path : args.positional) {
        if (const auto problem = signOne(path, cert.get(), key.get(), chain->get())) return fail(*problem);
        std::printf("%s: signed\n", path.c_str());
    }
    return 0;
}

}  // namespace lumivane::admin
