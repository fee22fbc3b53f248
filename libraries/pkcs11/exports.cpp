// The exports of VESKPkcs11ATL.dll: C functions with the names, argument kinds and result kinds
// the agent calls. Each one is a frame around one operation of the component; see
// docs/pkcs11-component.md for what each one does.
#include <cstdint>

#include "component.h"

// Unmangled C names let a caller look an export up by the plain name written here, and default
// visibility keeps it in the library's symbol table even in a build that hides symbols. The macro
// ends before the return type, so it prefixes a definition. C linkage also rules out overloads:
// two exports of one name cannot differ by parameters alone.
#define LUMIVANE_EXPORT extern "C" __attribute__((visibility("default")))

using lumivane::pkcs11::Component;
using Field = Component::CertField;
using Text = const char16_t*;

namespace {

// Asks for the instance at each call instead of keeping a reference in a static of this file, so
// nothing here depends on when the component is made.
Component& c() { return Component::instance(); }

// Takes a lambda of any type and lets it convert to the std::function that Component::number
// expects. The operation answers a bool but the export answers a code: success becomes 0, and a
// failure becomes the code recorded for it, so 0 means success to the caller.
template <class F>
int32_t number(F operation) {
    return c().number(operation);
}

// Static objects go in the reverse order of their making, and the component's state is made
// before the registries it uses (loaded modules, private library copies). This destructor
// function, which the loader normally runs before the static destructors, lets the module go
// while those still exist; the registries also bear a later release (under ThreadSanitizer the
// order differs).
__attribute__((destructor)) void releaseComponent() { Component::shutdown(); }

}  // namespace

// Errors.
LUMIVANE_EXPORT int32_t GetErrorCode() { return c().errorCode(); }
// The error exports go straight to the component. Through number() they would clear the last error
// before reading it, and a caller could not fetch first the code and then the message of one
// failure.
LUMIVANE_EXPORT Text GetErrorMsg() { return c().errorMessage(); }
LUMIVANE_EXPORT int32_t SetErrorCode(int32_t code, Text message) { return c().setErrorCode(code, message); }

// Token and reader status.
LUMIVANE_EXPORT int32_t SlotDetect() { return number([](Component& m) { return m.slotDetect(); }); }
LUMIVANE_EXPORT int32_t CheckCardReader() { return number([](Component& m) { return m.checkCardReader(); }); }
LUMIVANE_EXPORT int32_t GetCardStatus() { return number([](Component& m) { return m.cardStatus(); }); }
// Runs the same operation as GetCardStatus, so it answers 0 or a failure code and no number that
// tells kinds of card apart.
LUMIVANE_EXPORT int32_t GetCardType() { return number([](Component& m) { return m.cardStatus(); }); }
LUMIVANE_EXPORT int32_t ICCardInsertCheck(int32_t slot) {
    return number([=](Component& m) { return m.insertCheck(slot); });
}
// The chosen slot stays in the component after the call, so this export affects later operations
// and belongs before them.
LUMIVANE_EXPORT int32_t SetTokenType(int32_t index) {
    return number([=](Component& m) { return m.setTokenType(index); });
}
// The name passed along is the key under which the returned text is kept. It must differ for each
// export, or one export's answer would overwrite text that a caller still holds from another.
LUMIVANE_EXPORT Text GetCardSerial() { return c().text("GetCardSerial", [](Component& m) { return m.cardSerial(); }); }

// Log-in.
LUMIVANE_EXPORT int32_t Login(Text pin, Text) { return number([=](Component& m) { return m.login(pin); }); }
// Takes the PIN as a narrow string where Login takes UTF-16, hence its own operation. The lambda
// copies the pointer and not the characters, so the caller's buffer must last until the call
// returns.
LUMIVANE_EXPORT int32_t Login2(const char* pin) { return number([=](Component& m) { return m.loginBytes(pin); }); }
LUMIVANE_EXPORT int32_t LoginUI() { return number([](Component& m) { return m.loginUi(); }); }
LUMIVANE_EXPORT int32_t Logout() { return number([](Component& m) { return m.logout(); }); }
LUMIVANE_EXPORT int32_t ChangeCardPasswd(Text oldPin, Text newPin, int32_t which) {
    return number([=](Component& m) { return m.changePin(oldPin, newPin, which); });
}

// Certificates.
LUMIVANE_EXPORT int32_t SelectCert(int32_t index) { return number([=](Component& m) { return m.selectCert(index); }); }
LUMIVANE_EXPORT int32_t SelectCertID(int32_t index, Text id) {
    return number([=](Component& m) { return m.selectCertId(index, id); });
}
LUMIVANE_EXPORT int32_t SelectCertUI(int32_t mode) { return number([=](Component& m) { return m.selectCertUi(mode); }); }
LUMIVANE_EXPORT int32_t ImportCert(Text certificate, Text label) {
    return number([=](Component& m) { return m.importCert(certificate, label); });
}
LUMIVANE_EXPORT int32_t ClearExpiredCert() { return number([](Component& m) { return m.clearExpiredCert(); }); }

// The name serves twice: as the function and, through #Name, as the key of its text, so the two
// cannot drift apart. For example, SELECTED_FIELD(GetCertFinger, Field::finger) defines
// GetCertFinger(), which keeps its text under "GetCertFinger" and calls
// selectedField(Field::finger). The field is a constant, so the lambda captures nothing.
#define SELECTED_FIELD(Name, field)                                                                  \
    LUMIVANE_EXPORT Text Name() {                                                                    \
        return c().text(#Name, [](Component& m) { return m.selectedField(field); });                 \
    }
SELECTED_FIELD(GetCertFinger, Field::finger)
SELECTED_FIELD(GetSelectedCertB64, Field::base64)
SELECTED_FIELD(GetSelectedCertSerial, Field::serial)
SELECTED_FIELD(GetSelectedCertSubject, Field::subject)
SELECTED_FIELD(GetSelectedCertIssuer, Field::issuer)
SELECTED_FIELD(GetSelectedCertNotBefore, Field::notBefore)
SELECTED_FIELD(GetSelectedCertNotAfter, Field::notAfter)

// Signatures, verification, hashes, requests, envelopes.
LUMIVANE_EXPORT int32_t SignPKCS7(Text content) { return number([=](Component& m) { return m.signPkcs7(content); }); }
// Same operation and same UTF-16 argument as SignPKCS7; the two names differ in nothing else.
LUMIVANE_EXPORT int32_t SignPKCS7UTF8(Text content) { return number([=](Component& m) { return m.signPkcs7(content); }); }
LUMIVANE_EXPORT int32_t SignPKCS7ByFile(Text path) { return number([=](Component& m) { return m.signPkcs7File(path); }); }
// Shares the operation of SignPKCS7ByFile, so a change to signPkcs7File reaches both exports.
LUMIVANE_EXPORT int32_t SignPKCS7ByBigFile(Text path) {
    return number([=](Component& m) { return m.signPkcs7File(path); });
}
// A signing export answers only a code, and its text is fetched here afterwards. The result is
// named by a pointer to member because the Result objects are private, and resultText can then
// hand it over inside the component.
LUMIVANE_EXPORT Text GetPKCS7Data() { return c().resultText("GetPKCS7Data", Component::kPkcs7); }

LUMIVANE_EXPORT int32_t SignPKCS1(Text content) { return number([=](Component& m) { return m.signPkcs1(content); }); }
// Takes a digest already computed, in Base64, with the number of its hash, where SignPKCS1 takes
// the content itself.
LUMIVANE_EXPORT int32_t SignPkcs1Hashed(Text digest, int32_t hash) {
    return number([=](Component& m) { return m.signPkcs1Hashed(digest, hash); });
}
LUMIVANE_EXPORT int32_t SignPKCS1ByFile(Text path) { return number([=](Component& m) { return m.signPkcs1File(path); }); }
LUMIVANE_EXPORT Text GetPKCS1Data() { return c().resultText("GetPKCS1Data", Component::kPkcs1); }

LUMIVANE_EXPORT int32_t VerifyPKCS7(Text signature) {
    return number([=](Component& m) { return m.verifyPkcs7(signature); });
}
// Goes through text() and not resultText(): the verified content is a plain string that the
// component keeps, so each call makes the text again from it.
LUMIVANE_EXPORT Text GetVerifiedContent() {
    return c().text("GetVerifiedContent", [](Component& m) { return m.verifiedContent(); });
}
// The counterpart of SELECTED_FIELD for the signer found by VerifyPKCS7, which has to run first.
// It is independent of the selected certificate.
#define VERIFIED_FIELD(Name, field)                                                                  \
    LUMIVANE_EXPORT Text Name() {                                                                    \
        return c().text(#Name, [](Component& m) { return m.verifiedField(field); });                 \
    }
VERIFIED_FIELD(GetVerifiedCertB64, Field::base64)
VERIFIED_FIELD(GetVerifiedCertSerial, Field::serial)
VERIFIED_FIELD(GetVerifiedCertSubject, Field::subject)
VERIFIED_FIELD(GetVerifiedCertIssuer, Field::issuer)
VERIFIED_FIELD(GetVerifiedCertNotBefore, Field::notBefore)
VERIFIED_FIELD(GetVerifiedCertNotAfter, Field::notAfter)

LUMIVANE_EXPORT int32_t Hash(Text content, int32_t hash) { return number([=](Component& m) { return m.hash(content, hash); }); }
LUMIVANE_EXPORT int32_t HashFile(Text path, int32_t hash) {
    return number([=](Component& m) { return m.hashFile(path, hash); });
}
// Hash and HashFile have no fetching export of their own; the result of either is read here.
LUMIVANE_EXPORT Text GetHashedData() { return c().resultText("GetHashedData", Component::kHashed); }

LUMIVANE_EXPORT int32_t MakePKCS10(int32_t kind, int32_t bits, Text subject) {
    return number([=](Component& m) { return m.makePkcs10(kind, bits, subject); });
}
// Reads the request made by MakePKCS10, which itself answers only a code.
LUMIVANE_EXPORT Text GetBase64CSR() { return c().resultText("GetBase64CSR", Component::kCsr); }
LUMIVANE_EXPORT int32_t AcceptPKCS7(Text certificates, int32_t select) {
    return number([=](Component& m) { return m.acceptPkcs7(certificates, select); });
}

LUMIVANE_EXPORT int32_t CertEncrypt(Text certificate, Text content) {
    return number([=](Component& m) { return m.certEncrypt(certificate, content); });
}
// Fetches the result of CertEncrypt, kept apart from the signature results, so signing in between
// does not replace it.
LUMIVANE_EXPORT Text GetCertEncryptedData() {
    return c().resultText("GetCertEncryptedData", Component::kEncrypted);
}

// Card families, PDF handling and symmetric encryption are not part of a PKCS#11 token: each
// answers the "not supported" code with a message naming it.
#define UNSUPPORTED_NUMBER(Name, ...) \
    LUMIVANE_EXPORT int32_t Name(__VA_ARGS__) { return c().unsupportedNumber(#Name); }
// A text export returns a pointer and has no room for the code, so the caller learns the reason
// from GetErrorCode and GetErrorMsg. These exports take no arguments, hence no variadic part as in
// UNSUPPORTED_NUMBER.
#define UNSUPPORTED_TEXT(Name) \
    LUMIVANE_EXPORT Text Name() { return c().unsupportedText(#Name); }

// The types after the name become the parameter list: DecryptPdf, Text, int32_t gives int32_t
// DecryptPdf(Text, int32_t), and a name alone gives an empty list. The parameters stay unnamed
// because they are never read, but their kinds must still match what the caller passes.
UNSUPPORTED_NUMBER(GetVESKPKICardInfo)
UNSUPPORTED_NUMBER(SavePdf)
UNSUPPORTED_NUMBER(ShowPdf)
UNSUPPORTED_NUMBER(DeletePdf)
UNSUPPORTED_NUMBER(IFXVerify, Text)
UNSUPPORTED_NUMBER(ReadHCAData, Text)
UNSUPPORTED_NUMBER(SetEncoding, int32_t)
UNSUPPORTED_NUMBER(readGPKIUserData, Text, Text)
UNSUPPORTED_NUMBER(DecryptPdf, Text, int32_t)
UNSUPPORTED_NUMBER(SymEncrypt, Text, Text, Text)
UNSUPPORTED_NUMBER(SymDecrypt, Text, Text, Text)
UNSUPPORTED_NUMBER(IFXSign, Text, Text, Text, int32_t)

UNSUPPORTED_TEXT(GetVESKCardSN)
UNSUPPORTED_TEXT(GetVESKCardType)
UNSUPPORTED_TEXT(GetHiCertType)
UNSUPPORTED_TEXT(GetHiCertTailCitizenID)
UNSUPPORTED_TEXT(GetHiCertUniformOrganizationID)
UNSUPPORTED_TEXT(GetCardPriSec)
UNSUPPORTED_TEXT(GetGPKICardNo)
UNSUPPORTED_TEXT(getGPKIUserData)
UNSUPPORTED_TEXT(GetSymEncryptedData)
UNSUPPORTED_TEXT(GetSymDecryptedData)
UNSUPPORTED_TEXT(GetBase64MAC)
UNSUPPORTED_TEXT(GetHiCertCaName)
UNSUPPORTED_TEXT(GetHiCertSubjectTypeCht)
UNSUPPORTED_TEXT(GetHiCertSubjectTypeEng)
UNSUPPORTED_TEXT(GetHiCertEntityOID)
UNSUPPORTED_TEXT(GetIFXSignData)
UNSUPPORTED_TEXT(GetBasicData)
UNSUPPORTED_TEXT(GetHCAData)
UNSUPPORTED_TEXT(GetPdfFileName)
