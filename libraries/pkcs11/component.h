// The state and the operations of the PKCS#11 component library: one object per loaded copy of
// the library, reached by the exports (exports.cpp) under one lock. The agent loads a copy per
// session, so this is one session's state: its log-in, selection, results and errors. What the
// copies share (the module's initialisation, the token's log-in count, wrong PINs) is kept by
// the token core for the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/openssl_ptr.h"
#include "token/token.h"

namespace lumivane::pkcs11 {

// The component's own result codes. Codes below 0x10000 are PKCS#11 return values (CKR_*);
// 0x10001 to 0x10008 are those of the token core (token.h).
enum Code : int32_t {
    kNoCertificateSelected = 0x10010,
    kIndexOutOfRange = 0x10011,
    kBadBase64 = 0x10012,
    kVerifyFailed = 0x10013,
    kCancelled = 0x10014,
    kPinentryFailed = 0x10015,
    kNotSupported = 0x10016,
    kPinFinalTry = 0x10017,
    kPinTriesWait = 0x10018,  // too many wrong PINs in a row: the token takes no PIN for a while
};

struct Settings {
    std::string module;    // path of the PKCS#11 module
    std::optional<CK_SLOT_ID> slot;
    std::string pinentry;  // program name or path
};

// `[PKCS11Component]` of the install.ini beside this library.
Settings readSettings();

class Component {
public:
    static Component& instance();
    // Ends the session and lets the module go, while the registries of the token core and of
    // the platform's loader still exist; called when the library is unloaded (exports.cpp).
    static void shutdown();

    // Runs one number export: clears the last error, runs `operation` and answers 0 or the
    // code of the failure it recorded. Nothing thrown leaves.
    int32_t number(const std::function<bool(Component&)>& operation);
    // Runs one text export; the text stays valid until the same export answers again.
    const char16_t* text(const char* exportName, const std::function<std::string(Component&)>& operation);
    // An export this component does not implement.
    int32_t unsupportedNumber(const char* exportName);
    const char16_t* unsupportedText(const char* exportName);

    // Errors.
    int32_t errorCode();
    const char16_t* errorMessage();
    int32_t setErrorCode(int32_t code, const char16_t* message);

    // Status.
    bool slotDetect();
    bool checkCardReader();
    bool cardStatus();
    bool insertCheck(int32_t slotIndex);
    bool setTokenType(int32_t index);
    std::string cardSerial();

    // Log-in.
    bool login(const char16_t* pin);
    bool loginBytes(const char* pin);
    bool loginUi();
    bool logout();
    bool changePin(const char16_t* oldPin, const char16_t* newPin, int32_t which);

    // Certificates.
    bool selectCert(int32_t index);
    bool selectCertId(int32_t index, const char16_t* idHex);
    bool selectCertUi(int32_t mode);
    enum class CertField { base64, serial, subject, issuer, notBefore, notAfter, finger };
    std::string selectedField(CertField field);
    std::string verifiedField(CertField field);
    bool importCert(const char16_t* base64, const char16_t* label);
    bool clearExpiredCert();

    // Signatures and the rest.
    bool signPkcs7(const char16_t* content);
    bool signPkcs7File(const char16_t* path);
    bool signPkcs1(const char16_t* content);
    bool signPkcs1Hashed(const char16_t* digestBase64, int32_t hashNumber);
    bool signPkcs1File(const char16_t* path);
    bool verifyPkcs7(const char16_t* base64);
    bool hash(const char16_t* content, int32_t hashNumber);
    bool hashFile(const char16_t* path, int32_t hashNumber);
    bool makePkcs10(int32_t kind, int32_t bits, const char16_t* subject);
    bool acceptPkcs7(const char16_t* base64, int32_t select);
    bool certEncrypt(const char16_t* certificateBase64, const char16_t* content);

    // A result of the last operation of its kind (Base64 text). It is kept in UTF-8 until its
    // export hands it over as text; from then on that text is its only copy, answered again until
    // a new result comes. A large signature is thus never held twice.
    class Result {
    public:
        Result& operator=(std::string text) {
            utf8_ = std::move(text);
            fresh_ = true;
            return *this;
        }
        void clear() { *this = std::string(); }
        // Puts a result that came since the last hand-over into `kept`, and lets its UTF-8 go.
        void handOver(std::u16string& kept);

    private:
        std::string utf8_;
        bool fresh_ = false;
    };

    // A result's export: its text, valid until the same export is called again.
    const char16_t* resultText(const char* exportName, Result Component::*result);
    static Result Component::*const kPkcs7;
    static Result Component::*const kPkcs1;
    static Result Component::*const kHashed;
    static Result Component::*const kCsr;
    static Result Component::*const kEncrypted;
    std::string verifiedContent() const;

private:
    Component() = default;

    bool failWith(int32_t code, std::string message);
    bool failWith(const token::Error& error);
    bool ensureModule();
    std::optional<CK_SLOT_ID> chosenSlot();
    bool ensureSession(bool needLogin);
    void dropSession();
    bool requireSelected();
    bool loginWith(std::string& pin);
    bool select(std::vector<token::CertificateWithKey> candidates, size_t index);

    // The wrong-PIN rule of every log-in and PIN change, on a monotonic clock.
    token::PinPolicy pinPolicy() const;
    static int64_t nowMs();

    std::mutex mutex_;
    std::optional<Settings> settings_;
    std::shared_ptr<token::Module> module_;
    std::optional<CK_SLOT_ID> slot_;  // chosen with SetTokenType
    token::Session session_;
    token::Login login_;  // after session_: goes first

    struct Selected {
        token::Certificate certificate;
        token::PrivateKey key;
        X509Ptr x509;
    };
    std::optional<Selected> selected_;
    Result pkcs7_, pkcs1_, hashed_, csr_, encrypted_;
    std::string verifiedContent_;
    X509Ptr verifiedSigner_;

    int32_t errorCode_ = 0;
    std::string errorMessage_;
    std::map<std::string, std::u16string> texts_;
};

}  // namespace lumivane::pkcs11
