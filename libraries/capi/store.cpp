/*
 * Opens the user's NSS database as a PKCS#11 token and moves keys and certificates in and out of
 * it. Opening prepares the folder, loads the softoken, finds the database slot, opens a session
 * and logs in; the other methods then work through that one session. Lookups rebuild the list on
 * each call, so an index or a skip count refers to the store as it is at that moment. Token errors
 * leave as Failure exceptions that carry the PKCS#11 code.
 */
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "certs.h"
#include "machine.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/profile.h"

namespace lumivane::capi {
namespace {

constexpr std::string_view kDatabaseToken = "NSS Certificate DB";

// The softoken's full path: install.ini may name it, else the dynamic loader finds it the way it
// finds any system library, and we ask where it took it from. That system copy stays loaded for
// the life of the process (RTLD_NODELETE), and with it NSPR and NSS's utility library, which the
// token core's private copy of the softoken shares: NSPR keeps process-wide state and does not
// survive being unloaded and loaded again with every store call.
std::string softokenPath()
{
    std::string configured =
        getProfileString(libraryFolder() + "/install.ini", "CapiComponent", "softoken", "", 4096);
    if (!configured.empty()) return configured;
    return systemLibraryPath("libsoftokn3.so", "C_GetFunctionList");
}

// Every folder of `path` that is missing, made 0700 (the database holds private keys).
void makeStoreFolders(const std::string& path)
{
    if (!makeFolders(path, 0700)) {
        // Saved at once, because building the message below may itself change errno.
        const int err = errno;
        throw Failure(Code::storeUnavailable, "the certificate store folder cannot be made: " + path, err,
                      std::strerror(err));
    }
}

// NSS quotes its parameters with single quotes; a quote in the folder would end the value.
std::string libraryParameters(const std::string& folder)
{
    if (folder.find('\'') != std::string::npos)
        throw Failure(Code::storeUnavailable, "the certificate store folder name holds a quote: " + folder);
    // The text ends in an open "flags=" so that open() can append a flag: for /home/u/db it starts
    // with configdir='sql:/home/u/db' and, on the second try, ends in flags=readOnly.
    return "configdir='sql:" + folder + "' certPrefix='' keyPrefix='' secmod='secmod.db' flags=";
}

token::Bytes idBytes(const std::vector<unsigned char>& id) { return token::Bytes(id.begin(), id.end()); }

CK_BBOOL attributeFlag(token::Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_BBOOL fallback)
{
    CK_BBOOL value = fallback;
    CK_ATTRIBUTE attribute{type, &value, sizeof value};
    // A token that does not answer gives the fallback. extractKey() passes CK_FALSE, so a key
    // whose flag cannot be read counts as not extractable.
    if (session.functions()->C_GetAttributeValue(session.handle(), object, &attribute, 1) != CKR_OK) return fallback;
    return value;
}

}  // namespace

void failWithToken(Code code, const std::string& message, const token::Error& error)
{
    throw Failure(code, message, static_cast<int32_t>(error.code), error.message);
}

std::unique_ptr<Store> Store::open(bool writable)
{
    const std::string folder = storeFolder();
    if (folder.empty() || folder.front() != '/')
        throw Failure(Code::storeUnavailable, "the certificate store folder is not an absolute path: " + folder);
    // A plain file at this path gets its own message here, before the folder creation below would
    // fail on it.
    if (fileExists(folder) && !isDirectory(folder))
        throw Failure(Code::storeUnavailable, "the certificate store path is not a folder: " + folder);
    makeStoreFolders(folder);

    std::unique_ptr<Store> store(new Store());
    token::Error error;
    token::ModuleOptions options;
    options.libraryParameters = libraryParameters(folder);
    const std::string softoken = softokenPath();
    store->module_ = token::Module::load(softoken, error, options);
    if (!store->module_ && error.code == CKR_TOKEN_WRITE_PROTECTED) {
        // Database files that cannot be written: read them, change nothing.
        if (writable) failWithToken(Code::storeRefused, "the certificate store is read-only: " + folder, error);
        // Cleared so that a failure of the second load is reported with its own code and not with
        // the write protection of the first.
        error.clear();
        options.libraryParameters += "readOnly";
        store->module_ = token::Module::load(softoken, error, options);
    }
    if (!store->module_) failWithToken(Code::storeUnavailable, "the certificate store cannot be opened: " + folder, error);

    std::optional<CK_SLOT_ID> slot;
    // The softoken also offers a slot for its general cryptographic services, so the database is
    // picked by its token label and not by position.
    for (const auto& s : store->module_->slots(true, error)) {
        auto info = store->module_->tokenInfo(s.id, error);
        if (info && info->label == kDatabaseToken) slot = s.id;
    }
    if (!slot) failWithToken(Code::storeUnavailable, "the certificate store has no database token: " + folder, error);
    // These flags are read before any log-in; they decide below whether the user password still
    // has to be set.
    auto info = store->module_->tokenInfo(*slot, error);
    if (!info) failWithToken(Code::storeUnavailable, "the certificate store cannot be read", error);

    // Read-write even for reading when it can be had: a new database needs its password set.
    store->session_ = token::Session::open(store->module_, *slot, true, error);
    // Only a caller that wants to read may fall back to a read-only session. One that wants
    // changes fails here, before it has altered anything.
    if (!store->session_.isOpen() && !writable) {
        error.clear();
        store->session_ = token::Session::open(store->module_, *slot, false, error);
    }
    if (!store->session_.isOpen())
        failWithToken(writable ? Code::storeRefused : Code::storeUnavailable,
                      "the certificate store cannot be opened for " + std::string(writable ? "changes" : "reading"),
                      error);
    // A database that softoken has just made gets the empty password, as NSS's own tools and the
    // browser do, so that keys can be stored in it.
    if (!(info->flags & CKF_USER_PIN_INITIALIZED) && !token::initialiseUserPin(store->session_, "", error))
        failWithToken(Code::storeUnavailable, "the new certificate store cannot be set up", error);
    // This must come after the password has been set, since a token without a user PIN refuses the
    // log-in. The Login is kept in the store, so it lasts as long as the session does.
    store->login_ = token::Login::user(store->session_, "", error);
    if (!store->login_.active()) {
        if (error.code == CKR_PIN_INCORRECT || error.code == CKR_PIN_LOCKED)
            failWithToken(Code::storeUnavailable, "the certificate store is protected by a password", error);
        failWithToken(Code::storeUnavailable, "the certificate store cannot be opened", error);
    }
    return store;
}

// The members go in reverse order: log-out, session, then the module (finalised when it is the
// last user).
Store::~Store() = default;

std::vector<StoreEntry> Store::entries()
{
    token::Error error;
    auto found = token::findCertificatesWithKeys(session_, error);
    if (error) failWithToken(Code::storeUnavailable, "the certificate store cannot be listed", error);
    std::vector<StoreEntry> out;
    for (auto& item : found) {
        // d2i_X509 moves the pointer it is given, so it gets a copy and the DER buffer stays as it
        // was.
        const unsigned char* p = item.certificate.der.data();
        X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(item.certificate.der.size())));
        if (!x509) {
            // Without this the parse errors would stay in OpenSSL's queue and could be reported by
            // a later, unrelated failure.
            ERR_clear_error();
            continue;  // not a certificate OpenSSL can read: not listed
        }
        out.push_back({std::move(item.certificate), std::move(item.key), std::move(x509)});
    }
    return out;
}

StoreEntry Store::entryAt(int32_t index)
{
    auto all = entries();
    // With three entries the indexes 0 to 2 are valid, while -1 and 3 are refused; an empty store
    // refuses every index.
    if (index < 0 || static_cast<size_t>(index) >= all.size())
        throw Failure(Code::indexOutOfRange, "no certificate at index " + std::to_string(index) + " (the store holds " +
                                                 std::to_string(all.size()) + ")");
    return std::move(all[static_cast<size_t>(index)]);
}

StoreEntry Store::entryWithId(const std::vector<unsigned char>& id)
{
    // The list is a temporary that lives until the loop ends, so the match can be moved out of it.
    // Whole ids are compared, and the first listed entry wins when several share one.
    for (auto& entry : entries())
        if (entry.certificate.id == idBytes(id)) return std::move(entry);
    throw Failure(Code::noMatch, "the certificate is no longer in the store");
}

StoreEntry Store::entryWithSubject(const std::string& subjectText, int32_t skip)
{
    for (auto& entry : entries()) {
        if (nameText(X509_get_subject_name(entry.x509.get())).find(subjectText) == std::string::npos) continue;
        // The test uses the value before the decrement and only matching entries count. With skip
        // 2, the first two matches are passed over and the third is returned; zero or a negative
        // number returns the first.
        if (skip-- > 0) continue;
        return std::move(entry);
    }
    throw Failure(Code::noMatch, "no certificate with a key in the store has a subject containing \"" + subjectText + "\"");
}

std::optional<token::PrivateKey> Store::keyWithId(const std::vector<unsigned char>& id)
{
    token::Error error;
    auto key = token::findPrivateKey(session_, idBytes(id), error);
    if (key) return key;
    // A missing key is a normal answer and gives no value. Other errors must not look like that,
    // or importKeyAndCertificate() would take a failed search for an absent key.
    if (error.code == token::kNoPrivateKey) return std::nullopt;
    failWithToken(Code::storeUnavailable, "the certificate store cannot be searched", error);
}

void Store::importKey(EVP_PKEY* key, const std::string& label, bool extractable)
{
    // The id comes from the key itself, so a certificate that arrives later can be stored under
    // the same id and pair up with it.
    const auto id = keyId(key);
    token::Error error;
    auto stored = token::importPrivateKey(session_, key, idBytes(id), label, error);
    if (!stored) failWithToken(Code::storeRefused, "the certificate store refused the key", error);
    if (!extractable) {
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE attribute{CKA_EXTRACTABLE, &no, sizeof no};
        // The key is stored first and restricted afterwards. PKCS#11 allows CKA_EXTRACTABLE to go
        // from true to false but not back, so this step is final.
        const CK_RV rv = session_.functions()->C_SetAttributeValue(session_.handle(), stored->handle, &attribute, 1);
        if (rv != CKR_OK) {
            // A key that stayed extractable against the caller's wish is not kept. The result of
            // the attribute call was saved in rv, so that call is what gets reported, not the
            // clean-up.
            token::destroyObject(session_, stored->handle, error);
            token::check(rv, "C_SetAttributeValue", error);
            failWithToken(Code::storeRefused, "the key cannot be marked not extractable", error);
        }
    }
}

CK_OBJECT_HANDLE Store::importCertificate(X509* certificate, const std::vector<unsigned char>& id, const std::string& label)
{
    const std::string der = certificateDer(certificate);
    token::Error error;
    auto stored = token::importCertificate(
        session_, token::ByteView(reinterpret_cast<const unsigned char*>(der.data()), der.size()), idBytes(id), label,
        error);
    if (!stored) failWithToken(Code::storeRefused, "the certificate store refused the certificate", error);
    return *stored;
}

void Store::importKeyAndCertificate(EVP_PKEY* key, X509* certificate, const std::vector<X509Ptr>& chain,
                                    const std::string& label, bool extractable)
{
    const auto id = keyId(key);
    token::Error error;
    std::vector<std::string> present;  // DER of every certificate in the store
    // Read once, before anything is added, so the tests below compare with the store as the caller
    // left it.
    for (const auto& c : token::findCertificates(session_, error)) present.emplace_back(c.der.begin(), c.der.end());
    if (error) failWithToken(Code::storeUnavailable, "the certificate store cannot be listed", error);
    // The whole encoding is compared, so a renewed certificate with the same subject and key still
    // counts as a different one.
    auto inStore = [&](X509* c) { return std::find(present.begin(), present.end(), certificateDer(c)) != present.end(); };

    std::vector<CK_OBJECT_HANDLE> added;
    try {
        for (const auto& c : chain) {
            if (inStore(c.get())) continue;
            // A chain certificate goes under the id of its own public key, not that of the key
            // being imported, so the two are not taken for a pair.
            added.push_back(importCertificate(c.get(), keyId(X509_get0_pubkey(c.get())),
                                              certificateField(c.get(), Field::commonName)));
        }
        if (inStore(certificate)) return;
        if (!keyWithId(id)) {
            importKey(key, label, extractable);
            // importKey() returns no handle, so the key is looked up again. Only a key stored by
            // this call is recorded; one that was there before must survive the roll-back.
            if (auto stored = keyWithId(id)) added.push_back(stored->handle);
        }
        // The last step that can fail, so its handle need not be recorded for the roll-back.
        importCertificate(certificate, id, label);
    } catch (const Failure&) {
        for (auto handle : added) {
            // Each removal has an error of its own that is dropped: one refusal does not stop the
            // others, and the caller gets the failure that started the roll-back.
            token::Error ignored;
            token::destroyObject(session_, handle, ignored);
        }
        throw;
    }
}

void Store::remove(const StoreEntry& entry)
{
    token::Error error;
    // The certificate goes first, so a refusal at this step leaves the pair whole and still
    // listed.
    if (!token::destroyObject(session_, entry.certificate.handle, error))
        failWithToken(Code::storeRefused, "the certificate store refused to delete the certificate", error);
    if (!token::destroyObject(session_, entry.key.handle, error))
        failWithToken(Code::storeRefused, "the certificate store refused to delete the key", error);
}

EvpPkeyPtr Store::extractKey(const token::PrivateKey& key)
{
    CK_FUNCTION_LIST* f = session_.functions();
    const CK_SESSION_HANDLE s = session_.handle();
    // Asked before any wrapping, so a marked key gives the specific notExtractable failure and no
    // temporary key is made for it.
    if (!attributeFlag(session_, key.handle, CKA_EXTRACTABLE, CK_FALSE))
        throw Failure(Code::notExtractable, "the key is marked not extractable");

    // A one-time AES key of this session wraps the private key (PKCS#8 under AES-CBC), and
    // OpenSSL unwraps it here.
    unsigned char secret[32];
    unsigned char iv[16];
    if (RAND_bytes(secret, sizeof secret) != 1 || RAND_bytes(iv, sizeof iv) != 1)
        failWithOpenSsl(Code::cryptoFailure, "no random bytes");
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE wrapTemplate[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_KEY_TYPE, &aes, sizeof aes},
        {CKA_TOKEN, &no, sizeof no},                   {CKA_WRAP, &yes, sizeof yes},
        {CKA_VALUE, secret, sizeof secret},
    };
    CK_OBJECT_HANDLE wrapping = CK_INVALID_HANDLE;
    token::Error error;
    if (!token::check(f->C_CreateObject(s, wrapTemplate, 5, &wrapping), "C_CreateObject", error))
        failWithToken(Code::storeUnavailable, "the key cannot be read from the store", error);
    CK_MECHANISM mechanism{CKM_AES_CBC_PAD, iv, sizeof iv};
    CK_ULONG length = 0;
    std::vector<unsigned char> wrapped;
    // With a null buffer the token only reports the size it needs; the second call fills the
    // buffer, and the second resize trims it to what was written. Padding adds 1 to 16 bytes, so a
    // 1200-byte key encoding takes 1216.
    CK_RV rv = f->C_WrapKey(s, &mechanism, wrapping, key.handle, nullptr, &length);
    if (rv == CKR_OK) {
        wrapped.resize(length);
        rv = f->C_WrapKey(s, &mechanism, wrapping, key.handle, wrapped.data(), &length);
        wrapped.resize(length);
    }
    // Destroyed before rv is examined, so the wrapping key goes away on failure as well.
    f->C_DestroyObject(s, wrapping);
    // The token may refuse even though the attribute allowed it; the caller sees the same failure
    // code in both cases.
    if (rv == CKR_KEY_UNEXTRACTABLE || rv == CKR_KEY_NOT_WRAPPABLE)
        throw Failure(Code::notExtractable, "the key is marked not extractable", static_cast<int32_t>(rv),
                      token::rvName(rv));
    if (!token::check(rv, "C_WrapKey", error)) failWithToken(Code::storeUnavailable, "the key cannot be read from the store", error);

    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // OpenSSL may write up to one block more than its input during decryption, hence the 16 spare
    // bytes.
    std::vector<unsigned char> plain(wrapped.size() + 16);
    int n = 0, last = 0;
    // Each step runs only if the one before it succeeded. The final call checks the padding and
    // writes its remainder behind the n bytes already produced, so the plain length is n + last.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, secret, iv) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain.data(), &n, wrapped.data(), static_cast<int>(wrapped.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
    // Wiped before the result is checked, so a failed unwrapping clears the secret too.
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) failWithOpenSsl(Code::cryptoFailure, "the wrapped key cannot be unwrapped");
    const unsigned char* p = plain.data();
    OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n + last));
    // The parsed structure holds its own copy of the key bytes, so the buffer can be wiped before
    // that structure is used.
    OPENSSL_cleanse(plain.data(), plain.size());
    // A failed parse and a failed conversion both end as a null key and share the check below.
    EvpPkeyPtr out(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!out) failWithOpenSsl(Code::cryptoFailure, "the key from the store cannot be read");
    return out;
}

token::TokenEvpKey Store::signingKey(const StoreEntry& entry)
{
    token::Error error;
    // The certificate supplies the public half, so it need not be read from the private key
    // object.
    auto key = token::makeTokenEvpKey(session_, entry.key, X509_get0_pubkey(entry.x509.get()), error);
    if (!key) failWithToken(Code::cryptoFailure, "the store key cannot sign", error);
    return key;
}

}  // namespace lumivane::capi
