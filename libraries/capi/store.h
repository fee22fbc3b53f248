// The user's certificate store: the NSS database (cert9.db, key4.db) opened through NSS's own
// software token, libsoftokn3.so, as a PKCS#11 module of the token core. The store lists the
// certificates that have a private key (CKA_ID shared by both), the way a personal store does.
//
// A Store is opened for one export call and closed at its end, so the database is never held
// between calls and changes made meanwhile by the browser or certutil are seen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "error.h"
#include "token/token.h"

namespace lumivane::capi {

struct StoreEntry {
    token::Certificate certificate;
    token::PrivateKey key;
    X509Ptr x509;
};

class Store {
public:
    // Opens the store folder of the configuration (created, with an empty password, when it is
    // missing) and logs in with the empty password, as the browser does.
    // Failure(storeUnavailable) when that fails or the database has a password of its own.
    static std::unique_ptr<Store> open(bool writable);
    ~Store();

    std::vector<StoreEntry> entries();
    StoreEntry entryAt(int32_t index);
    // The first entry whose certificate has `id`; Failure(noMatch) when there is none.
    StoreEntry entryWithId(const std::vector<unsigned char>& id);
    // The first entry whose subject (RFC 2253 text) contains `subjectText` (any with empty text).
    StoreEntry entryWithSubject(const std::string& subjectText, int32_t skip = 0);
    // A private key with `id` that has no certificate yet, or any key with that id.
    std::optional<token::PrivateKey> keyWithId(const std::vector<unsigned char>& id);

    // Stores a key and its certificate under one id, and the certificates of its chain that the
    // store lacks; removes what it stored when a step fails. A pair already in the store is left
    // as it is.
    void importKeyAndCertificate(EVP_PKEY* key, X509* certificate, const std::vector<X509Ptr>& chain,
                                 const std::string& label, bool extractable);
    // Stores a key alone (its certificate comes later) under the id of its public key.
    void importKey(EVP_PKEY* key, const std::string& label, bool extractable);
    CK_OBJECT_HANDLE importCertificate(X509* certificate, const std::vector<unsigned char>& id, const std::string& label);
    void remove(const StoreEntry& entry);

    // The private key as an OpenSSL key (wrapped by the token and unwrapped here);
    // Failure(notExtractable) for a key marked so.
    EvpPkeyPtr extractKey(const token::PrivateKey& key);
    // An OpenSSL key that signs with the store key; valid while this Store lives.
    token::TokenEvpKey signingKey(const StoreEntry& entry);

private:
    Store() = default;
    std::shared_ptr<token::Module> module_;
    token::Session session_;
    token::Login login_;
};

// Turns a token core failure into the component's.
[[noreturn]] void failWithToken(Code code, const std::string& message, const token::Error& error);

}  // namespace lumivane::capi
