/*
 * Drives a PKCS#11 token on behalf of exported calls: log-in, certificate choice, signing,
 * verifying, hashing, requests and encryption. number() runs an operation under the mutex and
 * turns its outcome into an error code; text() does the same for strings and keeps each one under
 * its export name. Operations that need the token call ensureSession() or requireSelected(), which
 * load the module and open the session on demand and check the log-in. Log-in, session and
 * selection depend on one another and are dropped together when the token goes. Signing and
 * similar operations leave Base64 results that resultText() converts when they are read.
 */
#include "component.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/text.h"
#include "pinentry.h"
#include "token/certificate_text.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace lumivane::pkcs11 {
namespace {

constexpr const char* kSection = "PKCS11Component";

#ifndef LUMIVANE_P11KIT_PROXY
#error "LUMIVANE_P11KIT_PROXY must name p11-kit's proxy module"
#endif

// A null pointer reads as an empty text, so callers need only one check for a missing argument.
std::string utf8(const char16_t* text) { return text ? utf16ToUtf8(text) : std::string(); }

void cleanse(std::string& secret) { token::wipe(secret); }

std::string base64(const token::Bytes& bytes) { return base64Encode(std::span<const uint8_t>(bytes.data(), bytes.size())); }

// Base64 as pages send it: blanks and line breaks are dropped, the rest must be exact.
std::optional<token::Bytes> decodeBase64(const char16_t* text) {
    std::string compact;
    for (char c : utf8(text))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
    // Text that is empty, or decodes to nothing, gives no value, so callers can rely on at least
    // one byte. "QUJD", a line break and "REVG" are joined to "QUJDREVG" and give the six bytes
    // ABCDEF.
    if (compact.empty()) return std::nullopt;
    auto decoded = base64Decode(compact);
    if (!decoded || decoded->empty()) return std::nullopt;
    return token::Bytes(decoded->begin(), decoded->end());
}

std::string openSslError() {
    const OpenSslError error = takeOpenSslError();
    // The text starts with its own separator, or is empty, so it can be appended to a message
    // without a test.
    return error.code == 0 ? std::string() : ": " + error.text;
}

using token::nameText;

std::string certificateField(X509* certificate, Component::CertField field) {
    // verifiedField() relies on this: before a successful verification there is no signer, and
    // each field is an empty text.
    if (!certificate) return {};
    switch (field) {
    case Component::CertField::base64: {
        const std::string der = token::certificateDer(certificate);
        return der.empty() ? std::string() : base64Encode(der);
    }
    case Component::CertField::serial: return token::serialText(certificate);
    case Component::CertField::subject: return nameText(X509_get_subject_name(certificate));
    case Component::CertField::issuer: return nameText(X509_get_issuer_name(certificate));
    case Component::CertField::notBefore: return token::timeText(X509_get0_notBefore(certificate));
    case Component::CertField::notAfter: return token::timeText(X509_get0_notAfter(certificate));
    case Component::CertField::finger: return token::fingerprintText(certificate);
    }
    return {};
}

// The list only: its certificates belong to their owners.
void freeCertificateList(STACK_OF(X509) * list) { sk_X509_free(list); }

X509Ptr parseCertificate(const token::Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 stops at the end of the certificate, so bytes left over mean the input was not
    // exactly one. An 890-byte certificate in a 900-byte buffer is refused.
    if (certificate && p != der.data() + der.size()) certificate.reset();
    return certificate;
}

std::optional<token::Bytes> publicKeyInfo(X509* certificate) {
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is copied
    // and freed below.
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    if (length <= 0) return std::nullopt;
    token::Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// The token is gone, or the session with it: forget the session so a later call starts anew.
bool isTokenGone(int32_t code) {
    switch (static_cast<CK_RV>(code)) {
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_ERROR:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SLOT_ID_INVALID:
    case CKR_CRYPTOKI_NOT_INITIALIZED: return true;
    // Other codes, such as a wrong PIN, say nothing about the session, so it is kept.
    default: return false;
    }
}

std::optional<token::HashAlgorithm> hashOrFail(int32_t number, Component&, std::string& problem) {
    auto hash = token::hashFromNumber(number);
    // Only the wording is prepared here; the caller hands it to failWith() together with its code.
    if (!hash) problem = "unknown hash number " + std::to_string(number) + " (0 or 2: SHA-256, 1: SHA-1, 3: SHA-384, 4: SHA-512)";
    return hash;
}

}  // namespace

Settings readSettings() {
    Settings settings;
    // The address of an object inside this library lets the loader tell which file it came from;
    // install.ini is looked for in that file's folder.
    static const int anchor = 0;
    const std::string library = libraryPathOf(&anchor);
    const size_t slash = library.rfind('/');
    const std::string ini = joinPath(slash == std::string::npos ? "." : library.substr(0, slash), "install.ini");
    const ProfileSnapshot profile(ini);
    settings.module = profile.getString(kSection, "module", LUMIVANE_P11KIT_PROXY, 4096);
    settings.pinentry = profile.getString(kSection, "pinentry", "pinentry", 4096);
    const std::string slot = profile.getString(kSection, "slot", "", 64);
    // Only plain digits are taken: "2" fixes slot 2, while an empty text, "-1" or "0x2" leaves the
    // slot unset, and chosenSlot() then looks for a token by itself.
    if (!slot.empty() && std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; }))
        settings.slot = std::stoul(slot);
    return settings;
}

namespace {
// Lets shutdown() see whether the component was ever built, without building it just to tear it
// down.
bool constructed = false;
}

Component& Component::instance() {
    static Component component;
    constructed = true;
    return component;
}

void Component::shutdown() {
    if (!constructed) return;
    Component& component = instance();
    std::lock_guard lock(component.mutex_);
    // The session and its log-in work through the module, so they go before it is released.
    component.dropSession();
    component.module_.reset();
}

// ---- export frames --------------------------------------------------------------------------

int32_t Component::number(const std::function<bool(Component&)>& operation) {
    std::lock_guard lock(mutex_);
    // Cleared first, so that whatever code is found at the end belongs to this call.
    errorCode_ = 0;
    errorMessage_.clear();
    bool ok = false;
    try {
        ok = operation(*this);
    } catch (const BadConversion&) {
        ok = failWith(token::kBadInput, "a text argument is not valid UTF-16");
    } catch (const std::exception& e) {
        ok = failWith(token::kOpenSsl, std::string("internal failure: ") + e.what());
    }
    if (ok) {
        // An operation may recover from an inner step that called failWith(); success must still
        // read as 0 with no message.
        errorCode_ = 0;
        errorMessage_.clear();
        return 0;
    }
    // An operation that returned false without giving a code gets a general one, so a return of 0
    // means success.
    if (errorCode_ == 0) errorCode_ = token::kOpenSsl;
    // The error fields are separate from the session, so the caller still learns why it was
    // dropped.
    if (isTokenGone(errorCode_)) dropSession();
    return errorCode_;
}

const char16_t* Component::text(const char* exportName, const std::function<std::string(Component&)>& operation) {
    std::lock_guard lock(mutex_);
    // The string stays in the component, so the returned pointer outlives the call; its text is
    // replaced when the same export runs again. Unlike number(), this does not clear the last
    // error, which changes only if the operation calls failWith().
    std::u16string& kept = texts_[exportName];
    try {
        kept = utf8ToUtf16(operation(*this));
    } catch (const std::exception&) {
        kept.clear();
    }
    return kept.c_str();
}

// These member pointers let a caller name a result without touching it; resultText() applies one
// under the lock.
Component::Result Component::*const Component::kPkcs7 = &Component::pkcs7_;
Component::Result Component::*const Component::kPkcs1 = &Component::pkcs1_;
Component::Result Component::*const Component::kHashed = &Component::hashed_;
Component::Result Component::*const Component::kCsr = &Component::csr_;
Component::Result Component::*const Component::kEncrypted = &Component::encrypted_;

void Component::Result::handOver(std::u16string& kept) {
    // Once a result has been read, later readings leave the text already in kept as it is, so
    // asking twice gives the same answer.
    if (!fresh_) return;
    fresh_ = false;
    try {
        kept = utf8ToUtf16(utf8_);
    } catch (const std::exception&) {
        kept.clear();
    }
    // Assigning a new string, where clear() would usually keep the buffer, lets go of the UTF-8
    // copy, so a large result is not held twice.
    utf8_ = std::string();
}

const char16_t* Component::resultText(const char* exportName, Result Component::*result) {
    std::lock_guard lock(mutex_);
    std::u16string& kept = texts_[exportName];
    (this->*result).handOver(kept);
    return kept.c_str();
}

int32_t Component::unsupportedNumber(const char* exportName) {
    std::lock_guard lock(mutex_);
    // The refusal is also recorded as the last error, so a caller that ignores the return value
    // can still find it.
    failWith(kNotSupported, std::string(exportName) + " is not supported by this component");
    return kNotSupported;
}

const char16_t* Component::unsupportedText(const char* exportName) {
    std::lock_guard lock(mutex_);
    failWith(kNotSupported, std::string(exportName) + " is not supported by this component");
    std::u16string& kept = texts_[exportName];
    kept.clear();
    return kept.c_str();
}

int32_t Component::errorCode() {
    std::lock_guard lock(mutex_);
    return errorCode_;
}

const char16_t* Component::errorMessage() {
    std::lock_guard lock(mutex_);
    std::u16string& kept = texts_["GetErrorMsg"];
    try {
        kept = utf8ToUtf16(errorMessage_);
    } catch (const std::exception&) {
        kept.clear();
    }
    return kept.c_str();
}

int32_t Component::setErrorCode(int32_t code, const char16_t* message) {
    std::lock_guard lock(mutex_);
    errorCode_ = code;
    try {
        errorMessage_ = utf8(message);
    } catch (const std::exception&) {
        // The code is kept even when its message cannot be converted.
        errorMessage_.clear();
    }
    return 0;
}

bool Component::failWith(int32_t code, std::string message) {
    errorCode_ = code;
    errorMessage_ = std::move(message);
    // The constant false lets an operation fail in one statement, "return failWith(...)", and
    // gives number() the result it expects.
    return false;
}

bool Component::failWith(const token::Error& error) {
    return failWith(static_cast<int32_t>(error.code), error.message);
}

// ---- module, slot and session ---------------------------------------------------------------

bool Component::ensureModule() {
    if (module_) return true;
    // The settings are read once and kept, even if loading fails; the module then stays loaded
    // until shutdown(), also when the session is dropped.
    if (!settings_) settings_ = readSettings();
    token::Error error;
    module_ = token::Module::load(settings_->module, error);
    return module_ ? true : failWith(error);
}

std::optional<CK_SLOT_ID> Component::chosenSlot() {
    // A slot picked with setTokenType() comes before the one in install.ini, and the search for a
    // token comes last. The module must be loaded already; each caller runs ensureModule() first.
    if (slot_) return slot_;
    if (settings_ && settings_->slot) return settings_->slot;
    token::Error error;
    auto slot = module_->firstSlotWithToken(error);
    if (!slot) failWith(error);
    return slot;
}

void Component::dropSession() {
    // The log-in ends while its session is still open. The selection goes too, because its object
    // handles may mean nothing in a later session.
    login_ = token::Login();
    session_ = token::Session();
    selected_.reset();
}

bool Component::ensureSession(bool needLogin) {
    if (!ensureModule()) return false;
    if (session_.isOpen()) {
        token::Error error;
        // The token is asked for as well as the session, and the first test that fails leaves its
        // code in error, which is used below after the session has gone.
        if (!session_.alive(error) || !module_->tokenInfo(session_.slot(), error)) {
            // SoftHSM2 answers CKR_GENERAL_ERROR for a token whose storage is gone, readers
            // CKR_TOKEN_NOT_PRESENT or CKR_DEVICE_REMOVED: say what it means to the user.
            dropSession();
            return failWith(static_cast<int32_t>(error.code), "the token is no longer available (log in again): " + error.message);
        }
    } else {
        auto slot = chosenSlot();
        if (!slot) return false;
        token::Error error;
        // Read-write even for operations that only read, because the same session later serves
        // imports, key generation and PIN changes.
        session_ = token::Session::open(module_, *slot, true, error);
        if (!session_.isOpen()) return failWith(error);
    }
    // This session's own log-in: the module reports the token logged in for every session of
    // the process once any of them has logged in.
    if (needLogin && (!login_.active() || !session_.loggedIn()))
        return failWith(CKR_USER_NOT_LOGGED_IN, "log in first: CKR_USER_NOT_LOGGED_IN (0x101)");
    return true;
}

token::PinPolicy Component::pinPolicy() const {
    token::PinPolicy policy;
    // Log-in and PIN change both use this policy, so they report the same code in the same
    // situation.
    policy.lockedCode = kPinTriesWait;
    return policy;
}

int64_t Component::nowMs() {
    // A steady clock does not jump when the system time is set. Its zero point has no meaning, so
    // only differences between two readings can be used.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Component::requireSelected() {
    // The session comes first, because this check may itself drop a selection whose token has
    // gone.
    if (!ensureSession(true)) return false;
    if (!selected_) return failWith(kNoCertificateSelected, "no certificate selected");
    return true;
}

// ---- status ---------------------------------------------------------------------------------

bool Component::slotDetect() {
    if (!ensureModule()) return false;
    return chosenSlot().has_value();
}

bool Component::checkCardReader() {
    if (!ensureModule()) return false;
    token::Error error;
    // Slots without a token are listed too, so an empty reader is enough to pass this check.
    auto slots = module_->slots(false, error);
    if (!error.ok()) return failWith(error);
    return slots.empty() ? failWith(token::kNoToken, "the PKCS#11 module has no slot") : true;
}

bool Component::cardStatus() {
    if (!ensureModule()) return false;
    // An open session fixes the slot; otherwise a second token could be examined in place of the
    // one in use.
    auto slot = session_.isOpen() ? std::optional<CK_SLOT_ID>(session_.slot()) : chosenSlot();
    if (!slot) return false;
    token::Error error;
    if (!module_->tokenInfo(*slot, error)) {
        dropSession();
        return failWith(error);
    }
    return true;
}

bool Component::insertCheck(int32_t slotIndex) {
    if (!ensureModule()) return false;
    token::Error error;
    // The index here counts all slots, whereas setTokenType() counts only those with a token. With
    // an empty first reader and a token in the second, insertCheck(1) and setTokenType(0) mean the
    // same slot.
    auto slots = module_->slots(false, error);
    if (!error.ok()) return failWith(error);
    if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= slots.size())
        return failWith(kIndexOutOfRange, "slot index out of range: " + std::to_string(slotIndex));
    return slots[static_cast<size_t>(slotIndex)].tokenPresent ? true : failWith(token::kNoToken, "no token in the slot");
}

bool Component::setTokenType(int32_t index) {
    if (!ensureModule()) return false;
    token::Error error;
    auto slots = module_->slots(true, error);
    if (!error.ok()) return failWith(error);
    if (index < 0 || static_cast<size_t>(index) >= slots.size())
        return failWith(kIndexOutOfRange, "no token number " + std::to_string(index));
    // The old session belongs to the old slot. It is dropped only after the index has been
    // accepted, so a wrong index does not cost the user the log-in.
    dropSession();
    slot_ = slots[static_cast<size_t>(index)].id;
    return true;
}

std::string Component::cardSerial() {
    if (!ensureModule()) return {};
    auto slot = session_.isOpen() ? std::optional<CK_SLOT_ID>(session_.slot()) : chosenSlot();
    if (!slot) return {};
    token::Error error;
    auto info = module_->tokenInfo(*slot, error);
    if (!info) {
        // The caller receives an empty text and finds the reason in the last error.
        failWith(error);
        return {};
    }
    return info->serial;
}

// ---- log-in ---------------------------------------------------------------------------------

bool Component::loginWith(std::string& pin) {
    // The PIN arrives by reference so that the caller's own copy can be wiped, which is done
    // before each return, refusals included.
    if (pin.empty()) {
        cleanse(pin);
        return failWith(token::kBadInput, "the PIN is empty");
    }
    if (!ensureSession(false)) {
        cleanse(pin);
        return false;
    }
    // A log-in replaces the one before: C_Login on a logged-in token would not check the PIN.
    login_.logout();
    // The selection ends with the old log-in, even if the new one fails; a certificate must be
    // selected again afterwards.
    selected_.reset();
    token::Error error;
    const token::PinPolicy policy = pinPolicy();
    login_ = token::Login::user(session_, pin, error, &policy, nowMs());
    // Wiped before the outcome is looked at, so success and failure are treated alike.
    cleanse(pin);
    return login_.active() ? true : failWith(error);
}

bool Component::login(const char16_t* pin) {
    std::string text = utf8(pin);
    return loginWith(text);
}

bool Component::loginBytes(const char* pin) {
    std::string text = pin ? pin : "";
    if (!ensureSession(false)) {
        cleanse(text);
        return false;
    }
    // A default-PIN probe must never be the attempt that locks the PIN.
    token::Error error;
    // The flags are asked for at each call, so wrong tries made by other programs count as well.
    auto info = module_->tokenInfo(session_.slot(), error);
    if (!info) {
        cleanse(text);
        return failWith(error);
    }
    if (info->flags & CKF_USER_PIN_LOCKED) {
        cleanse(text);
        return failWith(CKR_PIN_LOCKED, "the user PIN is locked: CKR_PIN_LOCKED (0xA4)");
    }
    // On a token that allows three tries, two wrong ones raise this flag: the probe then stops
    // here, while login() with a PIN the user typed still goes ahead.
    if (info->flags & CKF_USER_PIN_FINAL_TRY) {
        cleanse(text);
        return failWith(kPinFinalTry, "one PIN attempt is left; the default PIN is not tried");
    }
    return loginWith(text);
}

bool Component::loginUi() {
    // The session and the token's label are fetched before the dialog opens, so nobody types a PIN
    // for a token that cannot be reached.
    if (!ensureSession(false)) return false;
    token::Error error;
    auto info = module_->tokenInfo(session_.slot(), error);
    if (!info) return failWith(error);
    PinentryRequest request;
    request.program = settings_->pinentry;
    request.title = "Lumivane";
    request.description = "Please enter the PIN of the token \"" + info->label + "\".";
    request.prompt = "PIN:";
    PinentryAnswer answer = askPinentry(request);
    if (answer.outcome == PinentryOutcome::cancelled) return failWith(kCancelled, "the PIN entry was cancelled");
    if (answer.outcome == PinentryOutcome::failed) return failWith(kPinentryFailed, answer.problem);
    // loginWith() wipes the answer's text in place, so no second copy of the PIN is made here.
    return loginWith(answer.text);
}

bool Component::logout() {
    // The session stays open for the next log-in. No token is needed, so this succeeds even when
    // nobody was logged in.
    login_.logout();
    selected_.reset();
    return true;
}

bool Component::changePin(const char16_t* oldPin, const char16_t* newPin, int32_t which) {
    std::string oldText = utf8(oldPin);
    std::string newText = utf8(newPin);
    // The branches set ok and do not return, so both PINs are wiped at the single exit below.
    bool ok = false;
    if (which != 0) {
        ok = failWith(kNotSupported, "only the user PIN (0) can be changed");
    } else if (oldText.empty() || newText.empty()) {
        ok = failWith(token::kBadInput, "the old and the new PIN must not be empty");
    } else if (ensureSession(false)) {
        // A session is enough; the old PIN given here proves the right to change it, so no log-in
        // is asked for.
        token::Error error;
        const token::PinPolicy policy = pinPolicy();
        ok = token::setPin(session_, oldText, newText, error, &policy, nowMs()) ? true : failWith(error);
    }
    cleanse(oldText);
    cleanse(newText);
    return ok;
}

// ---- certificates ---------------------------------------------------------------------------

bool Component::select(std::vector<token::CertificateWithKey> candidates, size_t index) {
    // Ordered by CKA_ID, so that an index names the same certificate whatever order the
    // module lists its objects in.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        // The sort is stable, so certificates with equal ids keep the order in which the module
        // listed them.
        return a.certificate.id < b.certificate.id;
    });
    // An empty list ends here as well, since even index 0 is then out of range.
    if (index >= candidates.size())
        return failWith(kIndexOutOfRange, "no certificate number " + std::to_string(index) + " (the token has " +
                                              std::to_string(candidates.size()) + " with a private key)");
    auto& chosen = candidates[index];
    X509Ptr x509 = parseCertificate(chosen.certificate.der);
    if (!x509) return failWith(token::kBadInput, "the token's certificate cannot be read");
    // Assigned only once everything has been read, so a failure above leaves the previous
    // selection in force.
    selected_ = Selected{std::move(chosen.certificate), std::move(chosen.key), std::move(x509)};
    return true;
}

bool Component::selectCert(int32_t index) {
    if (!ensureSession(true)) return false;
    // Refused before the cast to size_t, which would turn -1 into a huge number and put that into
    // the message.
    if (index < 0) return failWith(kIndexOutOfRange, "no certificate number " + std::to_string(index));
    token::Error error;
    auto candidates = token::findCertificatesWithKeys(session_, error);
    if (!error.ok()) return failWith(error);
    return select(std::move(candidates), static_cast<size_t>(index));
}

bool Component::selectCertId(int32_t index, const char16_t* idHex) {
    if (!ensureSession(true)) return false;
    const std::string hex = utf8(idHex);
    auto id = hexDecode(hex);
    // An empty id is refused explicitly, because it could otherwise match certificates that carry
    // no id.
    if (hex.empty() || !id) return failWith(token::kBadInput, "the id is not a hexadecimal text");
    if (index < 0) return failWith(kIndexOutOfRange, "no certificate number " + std::to_string(index));
    token::Error error;
    auto candidates = token::findCertificatesWithKeys(session_, error);
    if (!error.ok()) return failWith(error);
    std::erase_if(candidates, [&](const token::CertificateWithKey& c) {
        // Comparing with both end positions also compares the lengths, so the id 01 does not match
        // 0102.
        return !std::equal(c.certificate.id.begin(), c.certificate.id.end(), id->begin(), id->end());
    });
    if (candidates.empty()) {
        // This second search only chooses the message: a certificate that is there without its key
        // is reported differently from an id that is unknown.
        auto all = token::findCertificates(session_, error);
        const bool withoutKey = std::any_of(all.begin(), all.end(), [&](const token::Certificate& c) {
            return std::equal(c.id.begin(), c.id.end(), id->begin(), id->end());
        });
        return withoutKey ? failWith(token::kNoPrivateKey, "the certificate with the id " + hex + " has no private key on the token")
                          : failWith(token::kNotFound, "no certificate has the id " + hex);
    }
    // The index counts only the certificates with this id, so 0 is the usual value; a higher one
    // matters when several share the id.
    return select(std::move(candidates), static_cast<size_t>(index));
}

bool Component::selectCertUi(int32_t mode) {
    if (!ensureSession(true)) return false;
    token::Error error;
    auto candidates = token::findCertificatesWithKeys(session_, error);
    if (!error.ok()) return failWith(error);
    // Sorted before the list is shown, so the numbers on screen are the ones select() uses; its
    // own stable sort leaves this order unchanged.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.certificate.id < b.certificate.id;
    });
    // There is nothing to ask with one candidate, or with a mode other than 0: the first in id
    // order is taken. An empty list goes the same way and gets its error from select().
    if (candidates.size() <= 1 || mode != 0) return select(std::move(candidates), 0);
    // pinentry has no list: the certificates are numbered in the description and the number is typed.
    std::string list = "Choose the certificate to use; type its number:\n";
    for (size_t i = 0; i < candidates.size(); ++i) {
        X509Ptr x509 = parseCertificate(candidates[i].certificate.der);
        // A certificate that cannot be read still takes a line, shown as "?", so that the numbers
        // after it stay right.
        list += std::to_string(i) + ": " + (x509 ? nameText(X509_get_subject_name(x509.get())) : "?") + "\n";
    }
    PinentryRequest request;
    request.program = settings_->pinentry;
    request.title = "Lumivane";
    request.description = list;
    request.prompt = "Number:";
    PinentryAnswer answer = askPinentry(request);
    if (answer.outcome == PinentryOutcome::cancelled) return failWith(kCancelled, "the choice was cancelled");
    if (answer.outcome == PinentryOutcome::failed) return failWith(kPinentryFailed, answer.problem);
    const std::string typed = answer.text;
    // Six digits at most keep std::stoul from overflowing. "12" goes on to select(), which checks
    // it against the list, while "1a", "-1" and an empty answer are refused here.
    if (typed.empty() || typed.size() > 6 || !std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return failWith(kIndexOutOfRange, "not a certificate number: " + typed);
    return select(std::move(candidates), std::stoul(typed));
}

std::string Component::selectedField(CertField field) {
    if (!selected_) {
        failWith(kNoCertificateSelected, "no certificate selected");
        return {};
    }
    // Read from the copy made at selection, so no token access is needed.
    return certificateField(selected_->x509.get(), field);
}

std::string Component::verifiedField(CertField field) { return certificateField(verifiedSigner_.get(), field); }

std::string Component::verifiedContent() const { return verifiedContent_; }

bool Component::importCert(const char16_t* base64Text, const char16_t* label) {
    // The text is decoded and parsed before the session is asked for, so a bad argument is
    // reported even when nobody is logged in.
    auto der = decodeBase64(base64Text);
    if (!der) return failWith(kBadBase64, "the certificate is not a Base64 text");
    X509Ptr certificate = parseCertificate(*der);
    if (!certificate) return failWith(token::kBadInput, "the Base64 text is not an X.509 certificate");
    if (!ensureSession(true)) return false;
    auto info = publicKeyInfo(certificate.get());
    if (!info) return failWith(token::kBadInput, "the certificate's public key cannot be read");
    token::Error error;
    // Taking over the id of the matching key pair is what makes the two a pair: the selection
    // methods list a certificate only together with its key.
    auto id = token::findKeyIdForPublicKey(session_, *info, error);
    if (!id) {
        // No key pair for it: an id from the public key, as most PKCS#11 tools make it.
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(info->data(), info->size(), digest);
        id = token::Bytes(digest, digest + sizeof digest);
    }
    std::string name = utf8(label);
    if (name.empty()) name = nameText(X509_get_subject_name(certificate.get()));
    // The search above may have left a "not found" behind, which must not be mistaken for a
    // failure of the import.
    error.clear();
    return token::importCertificate(session_, *der, *id, name, error) ? true : failWith(error);
}

bool Component::clearExpiredCert() {
    if (!ensureSession(true)) return false;
    token::Error error;
    auto certificates = token::findCertificates(session_, error);
    if (!error.ok()) return failWith(error);
    for (const auto& certificate : certificates) {
        X509Ptr x509 = parseCertificate(certificate.der);
        // X509_cmp_current_time gives a negative number for a date in the past, a positive one for
        // the future and 0 on error. Only the negative case goes on to deletion, so a certificate
        // with an unreadable date stays.
        if (!x509 || X509_cmp_current_time(X509_get0_notAfter(x509.get())) >= 0) continue;
        // The first refusal ends the run; certificates deleted before it stay deleted. Key pairs
        // are not touched.
        if (!token::destroyObject(session_, certificate.handle, error)) return failWith(error);
        if (selected_ && selected_->certificate.handle == certificate.handle) selected_.reset();
    }
    return true;
}

// ---- signatures -----------------------------------------------------------------------------

bool Component::signPkcs7(const char16_t* content) {
    // Cleared before anything can fail, so that a failed call does not leave an earlier signature
    // to be read as its own.
    pkcs7_.clear();
    const std::string data = utf8(content);
    if (!requireSelected()) return false;
    token::Error error;
    auto der = token::signCms(session_, selected_->key, selected_->x509.get(),
                              token::ByteView(reinterpret_cast<const unsigned char*>(data.data()), data.size()), {}, error);
    if (!der) return failWith(error);
    pkcs7_ = base64(*der);
    return true;
}

bool Component::signPkcs7File(const char16_t* path) {
    pkcs7_.clear();
    const std::string file = utf8(path);
    if (!requireSelected()) return false;
    token::CmsOptions options;
    // The result holds no copy of the file, so whoever checks it needs the file too; verifyPkcs7()
    // refuses such a signature.
    options.detached = true;
    token::Error error;
    auto der = token::signCmsFile(session_, selected_->key, selected_->x509.get(), file, options, error);
    if (!der) return failWith(error);
    pkcs7_ = base64(*der);
    return true;
}

bool Component::signPkcs1(const char16_t* content) {
    pkcs1_.clear();
    const std::string data = utf8(content);
    if (!requireSelected()) return false;
    token::Error error;
    auto signature = token::signData(session_, selected_->key, token::HashAlgorithm::sha256,
                                     token::ByteView(reinterpret_cast<const unsigned char*>(data.data()), data.size()), error);
    if (!signature) return failWith(error);
    pkcs1_ = base64(*signature);
    return true;
}

bool Component::signPkcs1Hashed(const char16_t* digestBase64, int32_t hashNumber) {
    pkcs1_.clear();
    std::string problem;
    auto hash = hashOrFail(hashNumber, *this, problem);
    if (!hash) return failWith(token::kBadInput, problem);
    // Hash number and digest are checked first, so wrong arguments are reported without going to
    // the token.
    auto digest = decodeBase64(digestBase64);
    if (!digest) return failWith(kBadBase64, "the digest is not a Base64 text");
    if (!requireSelected()) return false;
    token::Error error;
    auto signature = token::signDigest(session_, selected_->key, *hash, *digest, error);
    if (!signature) return failWith(error);
    pkcs1_ = base64(*signature);
    return true;
}

bool Component::signPkcs1File(const char16_t* path) {
    pkcs1_.clear();
    const std::string file = utf8(path);
    if (!requireSelected()) return false;
    token::Error error;
    // The file is hashed first and only the 32-byte digest is passed on for signing, whatever the
    // size of the file.
    auto digest = token::digestFile(token::HashAlgorithm::sha256, file, error);
    if (!digest) return failWith(error);
    auto signature = token::signDigest(session_, selected_->key, token::HashAlgorithm::sha256, *digest, error);
    if (!signature) return failWith(error);
    pkcs1_ = base64(*signature);
    return true;
}

bool Component::verifyPkcs7(const char16_t* base64Text) {
    // Content and signer are cleared together, so after a failure the fields do not describe an
    // earlier signature.
    verifiedContent_.clear();
    verifiedSigner_.reset();
    auto der = decodeBase64(base64Text);
    if (!der) return failWith(kBadBase64, "the signature is not a Base64 text");
    const unsigned char* p = der->data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size())));
    // Other CMS types parse just as well, for example the envelope made by certEncrypt(), so the
    // type has to be checked separately.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return failWith(token::kBadInput, "the Base64 text is not a CMS SignedData" + openSslError());
    if (CMS_is_detached(cms.get())) return failWith(token::kBadInput, "a detached signature cannot be verified without its content");
    // The store stays empty: the flag passed below turns off the check of the signer's chain, so
    // no root certificates are needed.
    OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    BioPtr out(BIO_new(BIO_s_mem()));
    // The signature and the content are checked; whether the signer is trusted is the page's question.
    if (!CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY))
        return failWith(kVerifyFailed, "the signature does not verify" + openSslError());
    // OpenSSL returns a new list whose certificates still belong to the message. The signer
    // therefore gets a reference of its own, and only the list is freed below. With several
    // signers, just the first is kept.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (signers && sk_X509_num(signers) > 0) {
        X509* signer = sk_X509_value(signers, 0);
        X509_up_ref(signer);
        verifiedSigner_.reset(signer);
    }
    sk_X509_free(signers);
    verifiedContent_ = bioBytes(out.get());
    if (!isValidUtf8(verifiedContent_)) verifiedContent_.clear();  // binary content has no text form
    return true;
}

bool Component::hash(const char16_t* content, int32_t hashNumber) {
    hashed_.clear();
    std::string problem;
    auto algorithm = hashOrFail(hashNumber, *this, problem);
    if (!algorithm) return failWith(token::kBadInput, problem);
    const std::string data = utf8(content);
    token::Error error;
    // Works without a session, so hashing needs neither a token nor a log-in.
    auto digest = token::digest(*algorithm, token::ByteView(reinterpret_cast<const unsigned char*>(data.data()), data.size()), error);
    if (!digest) return failWith(error);
    hashed_ = base64(*digest);
    return true;
}

bool Component::hashFile(const char16_t* path, int32_t hashNumber) {
    hashed_.clear();
    std::string problem;
    auto algorithm = hashOrFail(hashNumber, *this, problem);
    if (!algorithm) return failWith(token::kBadInput, problem);
    token::Error error;
    auto digest = token::digestFile(*algorithm, utf8(path), error);
    if (!digest) return failWith(error);
    hashed_ = base64(*digest);
    return true;
}

bool Component::makePkcs10(int32_t kind, int32_t bits, const char16_t* subject) {
    csr_.clear();
    const std::string name = utf8(subject);
    token::KeySpec spec;
    if (kind == 0) {
        spec.kind = token::KeyKind::rsa;
        // 0 stands for 2048. A negative number is first raised to 0 and then refused by the range
        // check; cast directly, -1 would become a huge unsigned value.
        spec.rsaBits = bits == 0 ? 2048 : static_cast<unsigned long>(std::max(bits, 0));
        if (spec.rsaBits < 1024 || spec.rsaBits > 8192) return failWith(token::kBadInput, "RSA key size out of range: " + std::to_string(bits));
    } else if (kind == 1) {
        spec.kind = token::KeyKind::ec;
        if (bits == 0 || bits == 256) spec.curve = "prime256v1";
        else if (bits == 384) spec.curve = "secp384r1";
        else if (bits == 521) spec.curve = "secp521r1";
        else return failWith(token::kBadInput, "EC key size must be 256, 384 or 521");
    } else {
        return failWith(token::kBadInput, "key kind must be 0 (RSA) or 1 (EC)");
    }
    if (name.empty()) return failWith(token::kBadInput, "the subject is empty");
    if (!ensureSession(true)) return false;
    token::Bytes id(16);
    // There is no certificate yet to take an id from, so the new pair gets 16 random bytes.
    // acceptPkcs7() later finds the pair by its public key and stores the certificate under this
    // same id.
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return failWith(token::kOpenSsl, "no random bytes");
    token::Error error;
    auto key = token::generateKeyPair(session_, spec, id, "request " + hexEncodeUpper(std::span<const uint8_t>(id.data(), id.size())), error);
    if (!key) return failWith(error);
    auto request = token::makeCsr(session_, *key, name, token::HashAlgorithm::sha256, error);
    if (!request) {
        // A separate error, so that the reason the request failed is still there to report after
        // the clean-up.
        token::Error ignored;
        token::destroyObjectsWithId(session_, id, ignored);  // nothing half made stays on the token
        return failWith(error);
    }
    csr_ = base64(*request);
    return true;
}

bool Component::acceptPkcs7(const char16_t* base64Text, int32_t selectIt) {
    auto der = decodeBase64(base64Text);
    if (!der) return failWith(kBadBase64, "the certificate is not a Base64 text");
    std::vector<X509Ptr> certificates;
    const unsigned char* p = der->data();
    // The PKCS#7 form is tried first. A bare certificate does not parse as such a message, so cms
    // is then null and the certificate parser gets its turn.
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size())));
    if (cms) {
        STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
        for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
            X509* c = sk_X509_value(certs, i);
            // Each certificate gets a second reference here, because the list holds one of its own
            // that is released together with it below.
            X509_up_ref(c);
            certificates.emplace_back(c);
        }
        sk_X509_pop_free(certs, X509_free);
    } else if (X509Ptr single = parseCertificate(*der)) {
        certificates.push_back(std::move(single));
    }
    // A failed first attempt leaves entries in OpenSSL's queue even when the second one succeeds.
    ERR_clear_error();
    if (certificates.empty()) return failWith(token::kBadInput, "neither a PKCS#7 with certificates nor a certificate");
    if (!ensureSession(true)) return false;
    for (auto& certificate : certificates) {
        auto info = publicKeyInfo(certificate.get());
        if (!info) continue;
        token::Error error;
        auto id = token::findKeyIdForPublicKey(session_, *info, error);
        if (!id) {
            // Expected for the issuers' certificates in a reply: with one user certificate and two
            // of its issuers, the two are passed over and only the one with a key here is stored.
            // Any other error ends the call.
            if (error.code == token::kNotFound) continue;
            return failWith(error);
        }
        unsigned char* out = nullptr;
        const int length = i2d_X509(certificate.get(), &out);
        token::Bytes bytes(out, out + std::max(length, 0));
        OPENSSL_free(out);
        auto handle = token::importCertificate(session_, bytes, *id, nameText(X509_get_subject_name(certificate.get())), error);
        if (!handle) return failWith(error);
        if (selectIt != 0) {
            error.clear();
            // By now the certificate is on the token, and it stays there if the key cannot be
            // fetched for the selection.
            auto key = token::findPrivateKey(session_, *id, error);
            if (!key) return failWith(error);
            // The selection is put together from what was just stored, without listing the token
            // again. The bytes may be moved only now, after the import has used them.
            token::Certificate stored{*handle, *id, {}, std::move(bytes)};
            selected_ = Selected{std::move(stored), std::move(*key), std::move(certificate)};
        }
        // The first certificate with a key pair on the token ends the search; later ones are not
        // looked at.
        return true;
    }
    return failWith(token::kNotFound, "no key pair on the token belongs to the certificate");
}

bool Component::certEncrypt(const char16_t* certificateBase64, const char16_t* content) {
    encrypted_.clear();
    auto der = decodeBase64(certificateBase64);
    if (!der) return failWith(kBadBase64, "the certificate is not a Base64 text");
    X509Ptr certificate = parseCertificate(*der);
    if (!certificate) return failWith(token::kBadInput, "the Base64 text is not an X.509 certificate");
    const std::string data = utf8(content);
    OpenSslPtr<STACK_OF(X509), freeCertificateList> recipients(sk_X509_new_null());
    // The list takes no reference, so the certificate still belongs to its X509Ptr. That is why
    // the list has a deleter of its own that leaves its members alone.
    sk_X509_push(recipients.get(), certificate.get());
    BioPtr in = memoryBio(data);
    // Only the recipient's public key is needed, so this works without a token. CMS_BINARY keeps
    // the content byte for byte; otherwise line ends would be converted.
    CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY));
    if (!cms) return failWith(token::kOpenSsl, "cannot encrypt for the certificate" + openSslError());
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &out);
    if (length <= 0) return failWith(token::kOpenSsl, "cannot encode the envelope" + openSslError());
    encrypted_ = base64Encode(std::span<const uint8_t>(out, static_cast<size_t>(length)));
    OPENSSL_free(out);
    return true;
}

}  // namespace lumivane::pkcs11
