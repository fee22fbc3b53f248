/*
 * Turns PFX files into keys and certificates and back. Reading goes from the file's bytes through
 * the integrity check to the decrypted content, and hands the result out only if a private key and
 * its matching certificate are both present. Writing encrypts key and certificates first, then
 * adds the integrity check as a separate step and encodes the result as DER.
 */
#include "pfx.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "files.h"

namespace lumivane::capi {
namespace {

using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;

// Frees the stack together with the references it holds. The wrapper exists because a unique_ptr
// deleter takes one argument; a null stack is allowed.
void freeCertStack(STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); }

}  // namespace

PfxContents parsePfx(const std::string& der, const std::string& password)
{
    // d2i_PKCS12 moves this pointer past what it has read, so it gets a separate variable.
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) failWithOpenSsl(Code::damagedPfx, "the file is not a valid PFX (PKCS#12) file");
    // A PFX without integrity protection (no MAC) is refused: its content could have been changed.
    if (!PKCS12_mac_present(p12.get())) throw Failure(Code::damagedPfx, "the PFX file has no integrity check (MAC)");
    // Checked apart from the parsing so that a wrong password gets its own code; a failure after
    // this point is then reported as damaged content.
    if (PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) != 1)
        failWithOpenSsl(Code::wrongPassword, "wrong PFX password");

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &others) != 1)
        failWithOpenSsl(Code::damagedPfx, "the PFX file's content cannot be read");
    PfxContents out;
    // The raw pointers get owners at once, before any of the checks below can throw and leak them.
    out.key.reset(key);
    out.certificate.reset(cert);
    std::unique_ptr<STACK_OF(X509), decltype(&freeCertStack)> chain(others, &freeCertStack);
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
        X509* c = sk_X509_value(chain.get(), i);
        // The stack drops its own reference to each certificate when it is freed, so the copy kept
        // in out.chain needs one of its own.
        X509_up_ref(c);
        out.chain.emplace_back(c);
    }
    if (!out.key) throw Failure(Code::pfxWithoutKey, "the PFX file holds no private key");
    if (!out.certificate) {
        // PKCS12_parse leaves the certificate unset when none matches the key.
        if (!out.chain.empty()) throw Failure(Code::keyMismatch, "no certificate in the PFX file belongs to its key");
        throw Failure(Code::pfxWithoutKey, "the PFX file holds no certificate");
    }
    if (X509_check_private_key(out.certificate.get(), out.key.get()) != 1) {
        // The failed comparison leaves entries in OpenSSL's error queue, which a later failure
        // could report as its own cause.
        ERR_clear_error();
        throw Failure(Code::keyMismatch, "the PFX certificate does not match its key");
    }
    int length = 0;
    // The alias still belongs to the certificate, so its bytes are copied, by length and not up to
    // a NUL.
    if (unsigned char* alias = X509_alias_get0(out.certificate.get(), &length))
        out.friendlyName.assign(reinterpret_cast<char*>(alias), static_cast<size_t>(length));
    return out;
}

PfxContents readPfx(const std::string& path, const std::string& password)
{
    return parsePfx(readUserFile(path), password);
}

std::string makePfx(EVP_PKEY* key, X509* certificate, const std::vector<X509Ptr>& chain,
                    const std::string& password, const std::string& friendlyName)
{
    std::unique_ptr<STACK_OF(X509), decltype(&freeCertStack)> ca(sk_X509_new_null(), &freeCertStack);
    for (const auto& c : chain) {
        // The caller keeps its chain; the stack takes extra references, which freeCertStack gives
        // back.
        X509_up_ref(c.get());
        sk_X509_push(ca.get(), c.get());
    }
    // The MAC iteration count of -1 makes OpenSSL leave the MAC out, so that the next step can add
    // one with SHA-256. Without that step parsePfx would refuse the file.
    Pkcs12Ptr p12(PKCS12_create_ex(password.c_str(), friendlyName.empty() ? nullptr : friendlyName.c_str(), key,
                                   certificate, ca.get(), NID_aes_256_cbc, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, -1,
                                   0, nullptr, nullptr));
    if (!p12) failWithOpenSsl(Code::cryptoFailure, "the PFX file cannot be made");
    // The length -1 means the password is read up to its NUL, as PKCS12_create_ex does.
    if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) != 1)
        failWithOpenSsl(Code::cryptoFailure, "the PFX integrity check cannot be made");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PKCS12 allocates the buffer itself; it is copied into the string
    // and must then be released with OPENSSL_free.
    const int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0) failWithOpenSsl(Code::cryptoFailure, "the PFX file cannot be encoded");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

}  // namespace lumivane::capi
