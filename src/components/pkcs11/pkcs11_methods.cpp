// The PKCS11 method table: one row per ExecMethod name, each naming its export and where every
// argument comes from. P{n} is ParamN as text, N{n} ParamN as a number, Constant{v} a fixed
// number. Several names reach an export of another name (SetTokenType2, CreatePKCS10, ChangePin,
// the GetSelectedCertFinger / GetPKCS1SignData / GetPKCS10 / GetIfxSignData aliases).
#include <vector>

#include "app/logger.h"
#include "components/library_module.h"
#include "components/method_rows.h"
#include "components/pkcs11/pkcs11_module.h"

namespace lumivane {
namespace {

namespace x = pkcs11_exports;
using P = TextParam;
using N = NumberParam;

// LoadedCode stays 0, so a loaded module answers (0, component result) even when the component
// reports a failure; an unloaded one answers (-1, -1) or (-1, empty text). Each row keeps a
// reference to its export, which is why exports have to be objects of static lifetime, as the
// constants in pkcs11_exports.h are.
constexpr ForwardingRow<Pkcs11Module> forward;

// What the rows do with the user's keys and files.
constexpr Effects signs{.keys = KeyUse::signsOrDecrypts};
// Shared by the rows that import or accept a certificate and by the two that make a certificate
// request.
constexpr Effects changesStore{.keys = KeyUse::changesStore};
// Param1 has to be the file's path in every row that uses this. DecryptPdf shares it, because
// decrypting counts as the same kind of key use as signing.
constexpr Effects signsFileP1{.reads = fileParam(1), .keys = KeyUse::signsOrDecrypts};
// Both flags are set, since a deletion is also a change of the store.
constexpr Effects deletes{.keys = KeyUse::changesStore | KeyUse::deletes};
// The component's value 0 means the PIN was accepted and anything else counts as a failed check.
// LoginUI does not use this constant: it is marked with logsIn alone, without a secret check.
constexpr Effects logIn{.secretCheck = SecretCheck::failsUnlessZero, .logsIn = true};
// Changing a PIN also tests the old one, so a value other than 0 counts as a failed check here
// too, but the row is not marked as a log-in.
constexpr Effects pinChange{.keys = KeyUse::changesStore, .secretCheck = SecretCheck::failsUnlessZero};

// The component reads eight characters from the fixed text: an installation without them
// gets a refusal instead of a call that could read past the text.
template <int32_t (Pkcs11Binding::*Operation)(kinds::Text, kinds::Text) const>
MethodAnswer symCrypt(const Pkcs11Module& m, const ComponentCommand& c, MethodContext& context) {
    // The same pair that forward's rows give for a number result, written out because these
    // handlers do not pass through ForwardingRow.
    if (m.loaded != 1) return numberAnswer(-1, -1);
    // Counts UTF-16 units and wants exactly eight, so a longer text is refused as well. The text
    // is empty when the installation gives none or its value is not UTF-8, and that ends here too.
    if (m.binding.symCryptText().size() != 8) {
        // Names the setting but not its value, which keeps the text out of the log.
        context.log.logError("install.ini: symCryptText is not eight characters");
        // A caller cannot tell this from a module that is not loaded; only the log shows the
        // difference.
        return numberAnswer(-1, -1);
    }
    // The code 0 says only that the call was made: a component result of 5 is answered as (0, 5).
    // The parameter pointers stay valid until the call returns, as it is part of the same
    // expression.
    return numberAnswer(0, (m.binding.*Operation)(c.param(1).c_str(), c.param(2).c_str()));
}

// Tries the installation's default PIN on the token. The command is left unnamed because none of
// its parameters are used: the PIN comes from the module alone.
MethodAnswer defaultPinCheck(const Pkcs11Module& m, const ComponentCommand&, MethodContext& context) {
    if (m.loaded != 1) return numberAnswer(-1, -1);
    // Decoded anew for each command, so the binary PIN exists only during the call. Two digits
    // make one byte: "31" becomes 0x31, the character '1'. A string of 15 digits, or one holding a
    // 'g', gives nullopt.
    const auto pin = DefaultPinBytes::decode(m.defaultPin);
    if (!pin) {
        // Leaves the configured digits out of the message, since they are the PIN itself.
        context.log.logError("install.ini: defaultPin is not 16 hexadecimal digits");
        return numberAnswer(-1, -1);
    }
    // `pin` owns the buffer that Login2 reads, so it has to outlive the call; its destructor wipes
    // the bytes on return.
    return numberAnswer(0, m.binding.Login2(*pin));
}

}  // namespace

// Builds the table on the first call and hands out a view of that same table from then on.
std::span<const MethodRow> pkcs11Methods() {
    // forward derives a row's answer form from its export, but SymEncrypt and SymDecrypt have
    // handlers of their own, so their form and their two text parameters are declared by hand. The
    // fixed third text is absent because no command sends it.
    const MethodShape symCryptShape = methodShape(ResultForm::number, AnswerCode::whenLoaded, {textParam(1), textParam(2)});
    // The common version and error rows come first. Sources are listed in the export's argument
    // order, not the command's: CreatePKCS10 with Param1 "abc", Param2 2 and Param3 1 calls
    // MakePKCS10(1, 2, "abc"). When adding a row, mark its key use, the files it reads and its
    // secrets, since forward itself sets none of these.
    static const std::vector<MethodRow> methods = joinRows(libraryCommonRows<Pkcs11Module>(), {
        // No parameters, number result.
        forward(u"GetCardType", x::GetCardType),
        forward(u"GetCardStatus", x::GetCardStatus),
        forward(u"GetVESKPKICardInfo", x::GetVESKPKICardInfo),
        forward(u"Logout", x::Logout),
        forward(u"SavePdf", x::SavePdf),
        forward(u"ShowPdf", x::ShowPdf),
        forward(u"DeletePdf", x::DeletePdf),
        marked(Effects{.logsIn = true}, marked(Secret::params, forward(u"LoginUI", x::LoginUI))),
        marked(deletes, forward(u"ClearExpiredCert", x::ClearExpiredCert)),
        forward(u"SlotDetect", x::SlotDetect),
        forward(u"CheckCardReader", x::CheckCardReader),
        // Param1 as text.
        marked(signs, forward(u"SignPKCS7", x::SignPKCS7, P{1})),
        marked(signsFileP1, forward(u"SignPKCS7ByFile", x::SignPKCS7ByFile, P{1})),
        marked(signs, forward(u"SignPKCS7UTF8", x::SignPKCS7UTF8, P{1})),
        marked(signsFileP1, forward(u"SignPKCS7ByBigFile", x::SignPKCS7ByBigFile, P{1})),
        forward(u"VerifyPKCS7", x::VerifyPKCS7, P{1}),
        marked(signs, forward(u"SignPKCS1", x::SignPKCS1, P{1})),
        marked(signsFileP1, forward(u"SignPKCS1ByFile", x::SignPKCS1ByFile, P{1})),
        forward(u"IFXVerify", x::IFXVerify, P{1}),
        forward(u"ReadHCAData", x::ReadHCAData, P{1}),
        // Param1 as number.
        forward(u"SetTokenType", x::SetTokenType, N{1}),
        forward(u"SetTokenType2", x::SetTokenType, N{1}),
        forward(u"SelectCert", x::SelectCert, N{1}),
        forward(u"SelectCertUI", x::SelectCertUI, N{1}),
        forward(u"ICCardInsertCheck", x::ICCardInsertCheck, N{1}),
        forward(u"SetEncoding", x::SetEncoding, N{1}),
        // Param1 and Param2 as texts.
        marked(logIn, marked(Secret::params, forward(u"Login", x::Login, P{1}, P{2}))),
        forward(u"readGPKIUserData", x::readGPKIUserData, P{1}, P{2}),
        forward(u"CertEncrypt", x::CertEncrypt, P{1}, P{2}),
        marked(changesStore, forward(u"ImportCert", x::ImportCert, P{1}, P{2})),
        // Param1 as text, Param2 as number.
        forward(u"Hash", x::Hash, P{1}, N{2}),
        marked(Effects{.reads = fileParam(1)}, forward(u"HashFile", x::HashFile, P{1}, N{2})),
        marked(signs, forward(u"SignPkcs1Hashed", x::SignPkcs1Hashed, P{1}, N{2})),
        marked(changesStore, forward(u"AcceptPKCS7", x::AcceptPKCS7, P{1}, N{2})),
        marked(signsFileP1, forward(u"DecryptPdf", x::DecryptPdf, P{1}, N{2})),
        // The other number methods.
        forward(u"SelectCertID", x::SelectCertID, N{1}, P{2}),
        marked(Secret::params, shaped(symCryptShape, moduleRow<const Pkcs11Module>(u"SymEncrypt", symCrypt<&Pkcs11Binding::SymEncrypt>))),
        marked(Secret::paramsAndAnswer, shaped(symCryptShape, moduleRow<const Pkcs11Module>(u"SymDecrypt", symCrypt<&Pkcs11Binding::SymDecrypt>))),
        marked(changesStore, forward(u"MakePKCS10", x::MakePKCS10, N{1}, N{2}, P{3})),
        marked(changesStore, forward(u"CreatePKCS10", x::MakePKCS10, N{3}, N{2}, P{1})),
        marked(signs, forward(u"IFXSign", x::IFXSign, P{1}, P{2}, P{3}, N{4})),
        marked(pinChange, marked(Secret::params, forward(u"ChangeCardPasswd", x::ChangeCardPasswd, P{1}, P{2}, N{3}))),
        marked(pinChange, marked(Secret::params, forward(u"ChangePin", x::ChangeCardPasswd, P{1}, P{2}, Constant{0}))),
        marked(logIn, marked(Secret::params, shaped(methodShape(ResultForm::number, AnswerCode::whenLoaded),
                                                    moduleRow<const Pkcs11Module>(u"DefaultPinCheck", defaultPinCheck)))),
        // No parameters, text result.
        forward(u"GetCertFinger", x::GetCertFinger),
        forward(u"GetSelectedCertFinger", x::GetCertFinger),
        forward(u"GetSelectedCertB64", x::GetSelectedCertB64),
        forward(u"GetSelectedCertSerial", x::GetSelectedCertSerial),
        forward(u"GetSelectedCertSubject", x::GetSelectedCertSubject),
        forward(u"GetSelectedCertIssuer", x::GetSelectedCertIssuer),
        forward(u"GetSelectedCertNotBefore", x::GetSelectedCertNotBefore),
        forward(u"GetSelectedCertNotAfter", x::GetSelectedCertNotAfter),
        forward(u"GetVESKCardSN", x::GetVESKCardSN),
        forward(u"GetVESKCardType", x::GetVESKCardType),
        forward(u"GetHiCertType", x::GetHiCertType),
        forward(u"GetHiCertTailCitizenID", x::GetHiCertTailCitizenID),
        forward(u"GetHiCertUniformOrganizationID", x::GetHiCertUniformOrganizationID),
        forward(u"GetCardPriSec", x::GetCardPriSec),
        forward(u"GetPKCS7Data", x::GetPKCS7Data),
        forward(u"GetGPKICardNo", x::GetGPKICardNo),
        forward(u"getGPKIUserData", x::getGPKIUserData),
        forward(u"GetVerifiedContent", x::GetVerifiedContent),
        forward(u"GetVerifiedCertB64", x::GetVerifiedCertB64),
        forward(u"GetVerifiedCertSerial", x::GetVerifiedCertSerial),
        forward(u"GetVerifiedCertSubject", x::GetVerifiedCertSubject),
        forward(u"GetVerifiedCertIssuer", x::GetVerifiedCertIssuer),
        forward(u"GetVerifiedCertNotBefore", x::GetVerifiedCertNotBefore),
        forward(u"GetVerifiedCertNotAfter", x::GetVerifiedCertNotAfter),
        forward(u"GetCertEncryptedData", x::GetCertEncryptedData),
        forward(u"GetHashedData", x::GetHashedData),
        forward(u"GetSymEncryptedData", x::GetSymEncryptedData),
        marked(Secret::answer, forward(u"GetSymDecryptedData", x::GetSymDecryptedData)),
        forward(u"GetPKCS1Data", x::GetPKCS1Data),
        forward(u"GetPKCS1SignData", x::GetPKCS1Data),
        forward(u"GetBase64CSR", x::GetBase64CSR),
        forward(u"GetPKCS10", x::GetBase64CSR),
        forward(u"GetBase64MAC", x::GetBase64MAC),
        forward(u"GetHiCertCaName", x::GetHiCertCaName),
        forward(u"GetHiCertSubjectTypeCht", x::GetHiCertSubjectTypeCht),
        forward(u"GetHiCertSubjectTypeEng", x::GetHiCertSubjectTypeEng),
        forward(u"GetHiCertEntityOID", x::GetHiCertEntityOID),
        forward(u"GetIFXSignData", x::GetIFXSignData),
        forward(u"GetIfxSignData", x::GetIFXSignData),
        forward(u"GetPdfFileName", x::GetPdfFileName),
        forward(u"GetCardSerial", x::GetCardSerial),
        forward(u"GetBasicData", x::GetBasicData),
        forward(u"GetHCAData", x::GetHCAData),
    });
    // The span does not own the rows; it stays valid because the vector is static.
    return methods;
}

}  // namespace lumivane
