/*
 * Keeps one chosen signer in the library state and lends its key to a callback. A PFX signer
 * carries its key in memory, while a store signer carries only an id, so each operation opens the
 * store again and looks the entry up. A signer must be chosen before either callback can run.
 */
#include "signer.h"

namespace lumivane::capi {

namespace {

X509Ptr copyOf(X509* certificate)
{
    // The extra reference gives the returned pointer a share of its own, so the caller keeps its
    // own.
    X509_up_ref(certificate);
    return X509Ptr(certificate);
}

}  // namespace

void choosePfxSigner(PfxContents contents, const std::string& path)
{
    State& s = state();
    s.clearSigner();
    describe(contents.certificate.get());
    s.signer.certificate = std::move(contents.certificate);
    s.signer.key = std::move(contents.key);
    s.hasSigner = true;
    s.signerPfxPath = path;
}

void chooseStoreSigner(const StoreEntry& entry)
{
    State& s = state();
    s.clearSigner();
    s.signer.certificate = copyOf(entry.x509.get());
    s.signer.id.assign(entry.certificate.id.begin(), entry.certificate.id.end());
    s.hasSigner = true;
    s.signerPfxPath.clear();
    describe(entry.x509.get());
}

X509* signerCertificate()
{
    State& s = state();
    if (!s.hasSigner) throw Failure(Code::noSigner, "no signer has been chosen (SelectSigner first)");
    return s.signer.certificate.get();
}

std::string withSigningKey(const std::function<std::string(EVP_PKEY*, X509*)>& use)
{
    X509* certificate = signerCertificate();
    State& s = state();
    if (!s.signer.fromStore()) return use(s.signer.key.get(), certificate);
    auto store = Store::open(false);
    auto entry = store->entryWithId(s.signer.id);
    // Destruction runs backwards, so the key goes before the store whose session it signs through.
    auto key = store->signingKey(entry);
    return use(key.get(), entry.x509.get());
}

std::string withPrivateKey(const std::function<std::string(EVP_PKEY*, X509*)>& use)
{
    X509* certificate = signerCertificate();
    State& s = state();
    if (!s.signer.fromStore()) return use(s.signer.key.get(), certificate);
    auto store = Store::open(false);
    auto entry = store->entryWithId(s.signer.id);
    // This copies the key out of the token and fails for one marked not extractable.
    auto key = store->extractKey(entry.key);
    return use(key.get(), entry.x509.get());
}

X509* describedCertificate()
{
    State& s = state();
    if (!s.described) throw Failure(Code::noCertificate, "no certificate has been chosen or read yet");
    return s.described.get();
}

void describe(X509* certificate)
{
    state().described = copyOf(certificate);
}

}  // namespace lumivane::capi
