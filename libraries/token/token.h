// Token core: a small C++ layer over the PKCS#11 C interface for the component libraries.
//
// No Qt and nothing of the agent except common/ and platform/. OpenSSL does every X.509, CMS and
// hashing step; the token only signs (and generates and stores keys and certificates).
//
// Failures are values: every call that can fail takes an `Error&` and leaves it empty on
// success. No exception leaves this library.
//
// Thread use: a Module may be shared by several threads; a Session (and what hangs on it) is
// used by one thread at a time, as PKCS#11 asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include "token/user_files.h"

namespace lumivane::token {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// The core's own codes. They lie above every standard CKR_ value (which end at 0x1B0) and below
// CKR_VENDOR_DEFINED, so a code is either a PKCS#11 return value or one of these.
enum OwnCode : unsigned long {
    kModuleNotLoaded = 0x10001,     // the library could not be loaded or is no PKCS#11 module
    kNoToken = 0x10002,             // no slot with a token (or not the one asked for)
    kNotFound = 0x10003,            // no such object (certificate, key) on the token
    kNoPrivateKey = 0x10004,        // the certificate has no private key with its CKA_ID
    kBadInput = 0x10005,            // an argument that cannot be used (empty, malformed DER...)
    kUnsupportedKey = 0x10006,      // neither an RSA nor an EC key
    kOpenSsl = 0x10007,             // an OpenSSL step failed; the message carries its text
    kFileUnreadable = 0x10008,      // a file to sign or hash cannot be read: missing, not a regular file
                                    // (folder, device, FIFO, socket), larger than kMaxUserFileSize
};

struct Error {
    unsigned long code = 0;  // 0: no failure; else a CK_RV or an OwnCode
    std::string message;     // e.g. "C_Login: CKR_PIN_INCORRECT (0xA0)"; never holds a PIN

    bool ok() const { return code == 0; }
    explicit operator bool() const { return code != 0; }  // true when there IS a failure
    void clear() { code = 0; message.clear(); }
};

// "CKR_PIN_INCORRECT" for a known value, "CKR_VENDOR_DEFINED+0x12" or "CKR_0x..." otherwise.
std::string rvName(CK_RV rv);

// The one checking helper: false and `error` = {rv, "<call>: CKR_NAME (0xHEX)"} when rv is not
// CKR_OK; true (and `error` untouched) otherwise.
bool check(CK_RV rv, std::string_view call, Error& error);

// Sets `error` to one of the core's own codes with a message; returns false for `return fail(...)`.
bool fail(Error& error, unsigned long code, std::string message);

// Sets `error` to kFileUnreadable for a file that could not be read (`problem`); returns false.
bool failFile(Error& error, const UserFileProblem& problem, const std::string& path);

// Overwrites a secret in place (OPENSSL_cleanse) and empties it. Callers holding a PIN call this
// as soon as the PIN has been handed to the token.
void wipe(std::string& secret);

// ---------------------------------------------------------------------------------------------
// Module: a loaded and initialised PKCS#11 library
// ---------------------------------------------------------------------------------------------

struct ModuleOptions {
    // Handed to C_Initialize in the pReserved slot of CK_C_INITIALIZE_ARGS, followed by a null
    // pointer, the way NSS's softoken reads its "LibraryParameters", e.g.
    //   configdir='sql:/path' certPrefix='' keyPrefix='' secmod='secmod.db' flags=
    // Empty: pReserved stays null (every other module).
    std::string libraryParameters;
};

struct SlotInfo {
    CK_SLOT_ID id = 0;
    std::string description;   // slot description, trailing blanks removed
    std::string manufacturer;
    bool tokenPresent = false;
    bool removable = false;
};

struct TokenInfo {
    std::string label;         // trailing blanks removed
    std::string manufacturer;
    std::string model;
    std::string serial;
    CK_FLAGS flags = 0;        // CKF_LOGIN_REQUIRED, CKF_USER_PIN_LOCKED, ...
    unsigned long minPin = 0, maxPin = 0;
};

class Module {
public:
    // Loads the library at `path` through the platform loader, finds C_GetFunctionList and
    // calls C_Initialize with CKF_OS_LOCKING_OK (and the options' library parameters). One
    // loaded module per path is shared inside this library copy: a second load of the same path
    // gives the same object while the first is alive. The loaded module is also shared by every
    // copy of the components in the process (the platform loader shares loads of one path), and
    // is initialised once for all of them: C_Initialize by the first, C_Finalize by the last to
    // let it go. A module that some other code of the process already initialised
    // (CKR_CRYPTOKI_ALREADY_INITIALIZED) is used as it is and is not finalised by us. Null with
    // kModuleNotLoaded (or the C_Initialize failure) in `error`.
    static std::shared_ptr<Module> load(const std::string& path, Error& error, const ModuleOptions& options = {});

    ~Module();  // C_Finalize (when we initialised it), then the library is unloaded
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }  // for calls the core lacks

    // Slots; with `withTokenOnly` only those with a token present (C_GetSlotList(CK_TRUE)).
    std::vector<SlotInfo> slots(bool withTokenOnly, Error& error) const;
    // The first slot with a token, or nullopt with kNoToken.
    std::optional<CK_SLOT_ID> firstSlotWithToken(Error& error) const;
    // C_GetTokenInfo; CKR_TOKEN_NOT_PRESENT etc. when the token is gone.
    std::optional<TokenInfo> tokenInfo(CK_SLOT_ID slot, Error& error) const;

    struct State;  // loader handle, initialisation flag

private:
    Module() = default;
    std::string path_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Session and login
// ---------------------------------------------------------------------------------------------

class Session {
public:
    Session() = default;
    // C_OpenSession(CKF_SERIAL_SESSION, and CKF_RW_SESSION when `readWrite`).
    static Session open(std::shared_ptr<Module> module, CK_SLOT_ID slot, bool readWrite, Error& error);
    ~Session();  // C_CloseSession; errors (token gone) are ignored
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool isOpen() const { return module_ != nullptr; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_SLOT_ID slot() const { return slot_; }
    CK_FUNCTION_LIST* functions() const;
    const std::shared_ptr<Module>& module() const { return module_; }
    // C_GetSessionInfo: false with the CK_RV when the session is no longer usable (token
    // removed: CKR_SESSION_HANDLE_INVALID, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT...).
    bool alive(Error& error) const;
    // True when the session's state is a user-logged-in one (CKS_RO_USER_FUNCTIONS/RW).
    bool loggedIn() const;

private:
    void close();
    std::shared_ptr<Module> module_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_SLOT_ID slot_ = 0;
};

// How wrong PINs are met (Login::user): after `freeTries` wrong PINs in a row on one token, each
// further try waits `firstLockMs`, doubled for every wrong PIN after that up to `longestLockMs`;
// a right PIN starts anew. Counted for the whole process (every copy of the components), so a
// new session does not start anew. A try while the token waits fails with `lockedCode`.
struct PinPolicy {
    int freeTries = 3;
    int64_t firstLockMs = 30'000;
    int64_t longestLockMs = 3'600'000;
    unsigned long lockedCode = 0;
};

// What the process keeps of the wrong PINs of one token.
struct PinTries {
    int wrong = 0;              // wrong PINs in a row
    int64_t lockedUntilMs = 0;  // on the caller's clock
};
// Milliseconds a try must still wait at `nowMs`; 0 when it may go ahead.
int64_t pinWaitMs(const PinTries& tries, int64_t nowMs);
// Counts a try's outcome at `nowMs`: a wrong PIN, or a right one.
void countPinTry(PinTries& tries, bool wrong, int64_t nowMs, const PinPolicy& policy);
// Whether a C_Login/C_SetPIN failure means the PIN was wrong.
bool isWrongPin(unsigned long code);

// A user log-in on a session's token: C_Logout when destroyed (errors ignored). The session
// must outlive it.
//
// PKCS#11 keeps one log-in per token for the whole process, so the process counts the log-ins
// of every copy of the components: C_Logout happens when the last one ends. While a token is
// logged in, a further log-in is checked against the PIN that logged it in (kept as a salted
// PBKDF2 value for as long as the token stays logged in): C_Login would not check it.
class Login {
public:
    Login() = default;
    // C_Login(CKU_USER, pin). The caller wipes its PIN afterwards. CKR_USER_ALREADY_LOGGED_IN
    // from a log-in that none of ours holds is ended first, so that the PIN is checked.
    // CKR_PIN_INCORRECT / CKR_PIN_LOCKED... come back in `error`. With a `policy` (and the
    // caller's clock `nowMs`) the wrong PINs of the token are counted and a try that must wait
    // fails with the policy's code before the token is asked.
    static Login user(Session& session, std::string_view pin, Error& error, const PinPolicy* policy = nullptr,
                      int64_t nowMs = 0);
    ~Login();
    Login(Login&& other) noexcept;
    Login& operator=(Login&& other) noexcept;
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;

    bool active() const { return session_ != nullptr; }
    // Ends this log-in; C_Logout when it was the process's last one of the token.
    void logout();

private:
    Session* session_ = nullptr;
    std::string token_;  // the process's name of the token
};

// A token whose user PIN has not been set yet (a database that NSS's softoken has just made):
// C_Login as security officer with `pin`, C_InitPIN with the same, C_Logout. Done under the
// process's lock and only when the token still says the PIN is unset, so that sessions setting
// up the same new token at once do it once. True when the PIN is set afterwards.
bool initialiseUserPin(Session& session, std::string_view pin, Error& error);

// C_SetPIN on the session (logged in as user, or in a R/W public session per the token's rules).
// With a `policy`, the wrong old PINs count as wrong log-ins do (Login::user).
bool setPin(Session& session, std::string_view oldPin, std::string_view newPin, Error& error,
            const PinPolicy* policy = nullptr, int64_t nowMs = 0);

// ---------------------------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------------------------

enum class KeyKind { rsa, ec };

struct PrivateKey {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    KeyKind kind = KeyKind::rsa;
    Bytes id;            // CKA_ID
    std::string label;   // CKA_LABEL
};

struct Certificate {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    Bytes id;            // CKA_ID (may be empty)
    std::string label;   // CKA_LABEL
    Bytes der;           // CKA_VALUE: the X.509 certificate
};

// Every X.509 certificate object on the token, in the token's order.
std::vector<Certificate> findCertificates(Session& session, Error& error);
// The private key whose CKA_ID equals `id` (private objects need a login first); nullopt and
// kNoPrivateKey when there is none, or the CK_RV when the search itself failed.
std::optional<PrivateKey> findPrivateKey(Session& session, ByteView id, Error& error);
// The certificates that have a private key (same CKA_ID, non-empty), in token order, with
// their keys. Needs a login on most tokens.
struct CertificateWithKey {
    Certificate certificate;
    PrivateKey key;
};
std::vector<CertificateWithKey> findCertificatesWithKeys(Session& session, Error& error);

// C_DestroyObject.
bool destroyObject(Session& session, CK_OBJECT_HANDLE object, Error& error);
// Destroys every object (certificate, public and private key) whose CKA_ID equals `id`; used to
// take back a key pair whose request could not be finished.
bool destroyObjectsWithId(Session& session, ByteView id, Error& error);

// The CKA_ID of the key pair on the token whose public key is `publicKeyInfo` (DER
// SubjectPublicKeyInfo), searched among public key objects; nullopt and kNotFound when none.
std::optional<Bytes> findKeyIdForPublicKey(Session& session, ByteView publicKeyInfo, Error& error);

// Stores an X.509 certificate (DER) as a token object with CKA_ID and CKA_LABEL (subject and
// issuer and serial filled in from the DER). Needs a R/W session and a login.
std::optional<CK_OBJECT_HANDLE> importCertificate(Session& session, ByteView der, ByteView id,
                                                  std::string_view label, Error& error);
// Stores an RSA or EC private key (from OpenSSL) as a token object: CKA_TOKEN, CKA_PRIVATE,
// CKA_SENSITIVE, CKA_SIGN (and CKA_DECRYPT for RSA), with CKA_ID and CKA_LABEL. The key's
// secret numbers are wiped from our memory after the call.
std::optional<PrivateKey> importPrivateKey(Session& session, EVP_PKEY* key, ByteView id,
                                           std::string_view label, Error& error);

struct KeySpec {
    KeyKind kind = KeyKind::rsa;
    unsigned long rsaBits = 2048;          // for rsa
    std::string curve = "prime256v1";      // for ec: an OpenSSL curve short name
};
struct GeneratedKey {
    PrivateKey key;
    Bytes publicKeyInfo;  // SubjectPublicKeyInfo DER of the new public key
};
// C_GenerateKeyPair on the token: both halves token objects with the same CKA_ID and label; the
// private key CKA_PRIVATE, CKA_SENSITIVE, not extractable. Needs a R/W session and a login.
std::optional<GeneratedKey> generateKeyPair(Session& session, const KeySpec& spec, ByteView id,
                                            std::string_view label, Error& error);

// ---------------------------------------------------------------------------------------------
// Hashes and signatures
// ---------------------------------------------------------------------------------------------

enum class HashAlgorithm { sha1, sha256, sha384, sha512 };

// The hash for a number given by a caller: 0 (default), 2 or 256 -> SHA-256; 1 or 160 -> SHA-1;
// 3 or 384 -> SHA-384; 4 or 512 -> SHA-512; nullopt for any other number.
std::optional<HashAlgorithm> hashFromNumber(int number);
const EVP_MD* evpMd(HashAlgorithm hash);

// OpenSSL digests: of bytes, and of a file read in blocks (kFileUnreadable when it cannot be read
// or is longer than `maxSize`; see user_files.h).
std::optional<Bytes> digest(HashAlgorithm hash, ByteView data, Error& error);
std::optional<Bytes> digestFile(HashAlgorithm hash, const std::string& path, Error& error,
                                uint64_t maxSize = kMaxUserFileSize);

// Signs a digest made by the caller, without any OpenSSL key object: RSA with CKM_RSA_PKCS over
// the DigestInfo of (hash, digest), giving the PKCS#1 v1.5 signature; EC with CKM_ECDSA over the
// digest, giving the DER ECDSA-Sig-Value (what X.509, CMS and `openssl dgst -verify` expect).
// The key must be usable (logged in).
std::optional<Bytes> signDigest(Session& session, const PrivateKey& key, HashAlgorithm hash, ByteView digest,
                                Error& error);
// digest() then signDigest().
std::optional<Bytes> signData(Session& session, const PrivateKey& key, HashAlgorithm hash, ByteView data,
                              Error& error);

// An OpenSSL key whose private operations are done by the token: the public half comes from
// `certificateOrPublicKey` (an X509's key or any EVP_PKEY holding the public key), signing goes
// to the token key. Valid while `session` is open and not moved; use it with any OpenSSL call
// that signs (CMS_sign, X509_REQ_sign, EVP_DigestSign...). Null with the failure in `error`.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using TokenEvpKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
TokenEvpKey makeTokenEvpKey(Session& session, const PrivateKey& key, EVP_PKEY* publicKey, Error& error);

// CMS SignedData over `content` signed by the token key: signed attributes content type,
// message digest and signing time, the signer's certificate included, `hash` as digest. Attached
// (content inside) unless `detached`. Returns the DER.
struct CmsOptions {
    HashAlgorithm hash = HashAlgorithm::sha256;
    bool detached = false;
};
std::optional<Bytes> signCms(Session& session, const PrivateKey& key, X509* signer, ByteView content,
                             const CmsOptions& options, Error& error);
// The same over a file read as a stream (never whole into memory when detached), kFileUnreadable
// as digestFile.
std::optional<Bytes> signCmsFile(Session& session, const PrivateKey& key, X509* signer, const std::string& path,
                                 const CmsOptions& options, Error& error, uint64_t maxSize = kMaxUserFileSize);

// A PKCS#10 request for `subject` (an OpenSSL one-line name such as "/CN=Alice/O=Example",
// UTF-8) over the key pair on the token, signed by the token key with `hash`. Returns the DER.
std::optional<Bytes> makeCsr(Session& session, const GeneratedKey& key, std::string_view subject, HashAlgorithm hash,
                             Error& error);

}  // namespace lumivane::token
