// The CAPI method table: one row per ExecMethod name, in the table's order, each naming its
// export and where every argument comes from. P{n} is ParamN as text, N{n} ParamN as a
// number, Constant{v} a fixed number.
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/text.h"
#include "components/capi/capi_module.h"
#include "components/library_module.h"
#include "components/method_rows.h"
#include "sessions/file_rules.h"

namespace lumivane {
namespace {

namespace x = capi_exports;
using P = TextParam;
using N = NumberParam;

// Called with a method name, an export and the argument sources, it makes one table row. The
// sources follow the order of the export's parameters, one for each: Hash takes P{1} for its text
// and N{2} for its number. The method name and the export may differ, as CAPI_CreatePKCS10 calls
// CreatePKCS10.
constexpr ForwardingRow<CapiModule> forward;

// What the rows do with the user's keys and files.
constexpr uint16_t P1 = fileParam(1), P2 = fileParam(2), P4 = fileParam(4), P5 = fileParam(5);
// For rows that use a key but are marked with no file. Rows that also read a file, such as
// DecryptPdf, write out their own Effects with the same key use and the file's mask.
constexpr Effects signs{.keys = KeyUse::signsOrDecrypts};
// Shared by the rows that create certificate requests or accept certificates. ImportPfxToIE
// changes the store as well, but needs its own Effects because it also reads a file and has a
// secret check.
constexpr Effects changesStore{.keys = KeyUse::changesStore};
// Only ExportMobileFromIE uses this as it stands. The other exporting rows add a file or folder:
// ExportPfxFromIE writes into Param2, CAPI_ExportPKCS12 writes Param5 and ExportMobileFromPfx
// reads Param1.
constexpr Effects exportsKey{.keys = KeyUse::exportsKey};
// Deleting a certificate also changes the store, so both uses are set; code that looks only for
// changesStore then still finds DeleteIECert.
constexpr Effects deletes{.keys = KeyUse::changesStore | KeyUse::deletes};
// P1 is the file mask from fileParam(1), while P{1} is an argument source. A row with a file needs
// both: HashFile passes P{1} to the export and is marked with P1.
constexpr Effects readsP1{.reads = P1};
// Short name for the check that treats an answer other than zero as a failure. ExportMobileFromPfx
// and CAPI_PFXSign use failsWhenEmpty instead, since they answer a text; CheckPfxFile uses this
// one although its export answers a text too.
constexpr auto failsUnlessZero = SecretCheck::failsUnlessZero;

// AcceptPKCS7 takes its certificate from Param4 when Param5 reads 256, else from Param1.
struct AcceptedCertificate {
    // With Param5 at 256 the export gets Param4; with 2048 it gets Param1. Param5 only steers the
    // choice and is not passed on. The choice falls at call time, so describe lists all three
    // parameters.
    std::u16string operator()(const ComponentCommand& c) const { return N{5}(c) == 256 ? c.param(4) : c.param(1); }
    void describe(std::vector<ParamUse>& uses) const {
        P{1}.describe(uses);
        P{4}.describe(uses);
        N{5}.describe(uses);
    }
};

// ParamN, unless it holds the marker: then the TCHLOG folder in the user's documents folder.
struct FolderParam {
    // Counted from 1, so FolderParam{2} reads Param2. The row's Effects name the folder
    // separately, as writesInto or folder, and must be kept on the same parameter.
    size_t n;
    // The marker is replaced while the arguments are gathered, so the export sees only the
    // resulting folder. To describe, the parameter is an ordinary text.
    std::u16string operator()(const ComponentCommand& c) const { return folderArgument(c.param(n)); }
    void describe(std::vector<ParamUse>& uses) const { P{n}.describe(uses); }
};

// The hash text's bytes: two hexadecimal characters to a byte, a final single one alone.
// A text that is not hexadecimal gives no bytes.
std::vector<uint8_t> hashBytes(const std::u16string& hash) {
    std::string narrow;
    for (const char16_t c : hash) {
        // Must come before the cast, which would drop the high byte: U+0141 would turn into 0x41,
        // the letter "A", and pass as a hexadecimal digit.
        if (c > 0x7F) return {};
        narrow += static_cast<char>(c);
    }
    // A text that hexDecode rejects ends as an empty vector, the same result as for a character
    // outside ASCII.
    return hexDecode(narrow).value_or(std::vector<uint8_t>{});
}

// Signs a file too big to hand over: the component hashes it, and the hash, in Base64, is
// signed as a PKCS#7 of a hashed content. The hash is not checked.
MethodAnswer signPkcs7ByBigFile(const CapiModule& m, const ComponentCommand& c) {
    // Without a library both calls below would just give empty texts. The -1 lets the caller tell
    // that case from an empty signature.
    if (m.loaded != 1) return textAnswer(-1, u"");
    const int32_t hashAlgorithm = N{2}(c);
    const int32_t signFlags = N{3}(c);
    // The pointer into Param1 stays valid for the whole call, since even a temporary lives to the
    // end of the full expression. The answer is our own copy, so the next call into the library
    // cannot change it.
    const std::u16string hash = m.binding.call(x::HashFile, c.param(1).c_str(), hashAlgorithm);
    // The hash is decoded first so that Base64 covers its bytes and not its hexadecimal
    // characters: "AB01" becomes the bytes AB 01 and then "qwE=". Base64 is plain ASCII, so
    // widening byte by byte keeps the text.
    const std::u16string hashed = widenBytes(base64Encode(hashBytes(hash)));
    // The code is 0 whenever a library is loaded; a missing export shows only as an empty text.
    return textAnswer(0, m.binding.call(x::SignPkcs7Hashed, hashed.c_str(), signFlags));
}

// Written by hand because the export wants an array, which the text and number sources do not
// produce. For the same reason the table states this row's shape itself: one text parameter and a
// number as the result.
MethodAnswer selectSignerExOrder(const CapiModule& m, const ComponentCommand& c) {
    if (m.loaded != 1) return numberAnswer(-1, -1);
    // Code 0 says only that the library is loaded. The number beside it can still be 5005, for an
    // empty order or one like "1a", or -1 when the export is missing.
    return numberAnswer(0, m.binding.SelectSignerExOrder(c.param(1)));
}

}  // namespace

// Rows are built from the inside out. forward or moduleRow makes the call, shaped gives a
// hand-written row its parameter list, and marked adds which values are secret and what happens to
// files and keys; where a row has both marks, the secret one is inside. Marks are not derived from
// the arguments, so a change to a row's parameters needs its marks changed with it:
// ChangePfxPasswd is marked as writing Param1 and Param4, ChangePfxPasswdEx only Param1.
std::span<const MethodRow> capiMethods() {
    // Built on the first call and then kept; the language runs this initialization once even if
    // several threads arrive together. Constants stand in for parameters the request does not
    // supply: CAPI_CreatePKCS10 makes the same call as CreatePKCS10 with 2048 in Param2 and 1 in
    // Param3.
    static const std::vector<MethodRow> methods = joinRows(libraryCommonRows<CapiModule>(), {
        forward(u"GetCapiErrorCode", x::GetCapiErrorCode),
        forward(u"GetCapiErrorMsg", x::GetCapiErrorMsg),
        forward(u"GetMacAddress", x::GetMacAddress),
        forward(u"GetOSName", x::GetOSName),
        forward(u"GetUserHomePath", x::GetUserHomePath),
        forward(u"Hash", x::Hash, P{1}, N{2}),
        marked(readsP1, forward(u"HashFile", x::HashFile, P{1}, N{2})),
        forward(u"SetProviderName", x::SetProviderName, P{1}),
        marked(changesStore, forward(u"CreatePKCS10", x::CreatePKCS10, P{1}, N{2}, N{3})),
        marked(changesStore, forward(u"CreatePKCS10Pair", x::CreatePKCS10Pair, P{1}, N{2}, N{3})),
        marked(changesStore, forward(u"CreateEccPKCS10", x::CreateEccPKCS10, P{1}, N{2})),
        marked(changesStore, forward(u"AcceptPKCS7Ecc", x::AcceptPKCS7Ecc, P{1})),
        forward(u"GetCsrForSign", x::GetCsrForSign),
        forward(u"GetCsrForEncrypt", x::GetCsrForEncrypt),
        marked(changesStore, forward(u"AcceptPKCS7", x::AcceptPKCS7, AcceptedCertificate{})),
        marked(Effects{.namesFile = P1}, forward(u"SetDefaultPfxFileName", x::SetDefaultPfxFileName, P{1})),
        marked(Secret::params, forward(u"PresetPasswdLengthRange", x::PresetPasswdLengthRange, N{1}, N{2})),
        marked(Effects{.reads = P1, .writes = P1 | P4, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"ChangePfxPasswd", x::ChangePfxPasswd, P{1}, P{2}, P{3}, P{4}, N{5}))),
        marked(Effects{.reads = P1, .writes = P1, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"ChangePfxPasswdEx", x::ChangePfxPasswdEx, P{1}, P{2}, P{3}, P{4}, N{6}))),
        marked(Effects{.reads = P1, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"QueryPfxInfo", x::QueryPfxInfo, P{1}, P{2}, P{3}, N{4}, N{5}))),
        marked(Effects{.reads = P1, .keys = KeyUse::changesStore, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"ImportPfxToIE", x::ImportPfxToIE, P{1}, P{2}, P{3}, N{4}, N{5}))),
        forward(u"GetImportedPfxFilePath", x::GetImportedPfxFilePath),
        forward(u"GetImportedPfxFileName", x::GetImportedPfxFileName),
        marked(Effects{.writesInto = P2, .keys = KeyUse::exportsKey},
               marked(Secret::params, forward(u"ExportPfxFromIE", x::ExportPfxFromIE, P{1}, FolderParam{2}, P{3}, N{4}, N{5}))),
        marked(Effects{.reads = P1, .keys = KeyUse::exportsKey, .secretCheck = SecretCheck::failsWhenEmpty},
               marked(Secret::paramsAndAnswer, forward(u"ExportMobileFromPfx", x::ExportMobileFromPfx, P{1}, P{2}, P{3}, N{4}, N{5}))),
        marked(exportsKey,
               marked(Secret::paramsAndAnswer, forward(u"ExportMobileFromIE", x::ExportMobileFromIE, P{1}, P{2}, N{3}, N{4}))),
        forward(u"GetExportedPfxFilePath", x::GetExportedPfxFilePath),
        forward(u"GetExportedPfxFileName", x::GetExportedPfxFileName),
        marked(Secret::params, forward(u"SelectSigner", x::SelectSigner, P{1}, N{2}, N{3})),
        marked(Effects{.reads = P1, .folder = 2, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"SelectSignerEx", x::SelectSignerEx, P{1}, FolderParam{2}, P{3}, P{4}, P{5}, N{6}, N{7}))),
        marked(Secret::params, shaped(methodShape(ResultForm::number, AnswerCode::whenLoaded, {textParam(1)}),
                                      moduleRow<const CapiModule>(u"SelectSignerExOrder", selectSignerExOrder))),
        forward(u"GetSignerPfxFilePath", x::GetSignerPfxFilePath),
        forward(u"GetSignerPfxFileName", x::GetSignerPfxFileName),
        marked(signs, forward(u"SignPkcs1", x::SignPkcs1, P{1}, N{2})),
        marked(signs, forward(u"SignPkcs7", x::SignPkcs7, P{1}, N{2})),
        marked(Effects{.reads = P1, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"SelectSignerEx2", x::SelectSignerEx2, P{1}, P{2}, P{3}, N{4}, P{5}, N{6}, N{7}))),
        forward(u"GetPortEx", x::GetPortEx),
        marked(signs, forward(u"SignPkcs1Hashed", x::SignPkcs1Hashed, P{1}, N{2})),
        marked(signs, forward(u"SignPkcs7Hashed", x::SignPkcs7Hashed, P{1}, N{2})),
        marked(Secret::params, forward(u"SelectSignerTSE", x::SelectSignerTSE, P{1}, N{2})),
        marked(Effects{.reads = P1, .keys = KeyUse::signsOrDecrypts},
               shaped(methodShape(ResultForm::text, AnswerCode::whenLoaded, {textParam(1), numberParam(2), numberParam(3)}),
                      moduleRow<const CapiModule>(u"SignPKCS7ByBigFile", signPkcs7ByBigFile))),
        forward(u"GetCertB64", x::GetCertB64),
        forward(u"GetCertSubject", x::GetCertSubject),
        forward(u"GetCertSubjectCN", x::GetCertSubjectCN),
        forward(u"GetCertIssuer", x::GetCertIssuer),
        forward(u"GetCertSerial", x::GetCertSerial),
        forward(u"GetCertNotBefore", x::GetCertNotBefore),
        forward(u"GetCertNotAfter", x::GetCertNotAfter),
        forward(u"GetCertFinger", x::GetCertFinger),
        forward(u"GetCertKeyUsage", x::GetCertKeyUsage),
        marked(Secret::params, forward(u"SymEncrypt", x::SymEncrypt, P{1}, P{2}, N{3}, N{4})),
        marked(Secret::paramsAndAnswer, forward(u"SymDecrypt", x::SymDecrypt, P{1}, P{2}, N{3}, N{4})),
        forward(u"CertEncryptPkcs7", x::CertEncryptPkcs7, P{1}, P{2}, N{3}, N{4}),
        marked(signs, marked(Secret::answer, forward(u"CertDecryptPkcs7", x::CertDecryptPkcs7, P{1}, N{2}))),
        forward(u"GetIECertCount", x::GetIECertCount),
        forward(u"GetIECertSerial", x::GetIECertSerial, N{1}),
        forward(u"GetIECertCommonName", x::GetIECertCommonName, N{1}),
        forward(u"GetIECertSubject", x::GetIECertSubject, N{1}),
        forward(u"GetIECertIssuer", x::GetIECertIssuer, N{1}),
        forward(u"GetIECertNotBefore", x::GetIECertNotBefore, N{1}),
        forward(u"GetIECertNotAfter", x::GetIECertNotAfter, N{1}),
        forward(u"GetIECertFinger", x::GetIECertFinger, N{1}),
        marked(deletes, forward(u"DeleteIECert", x::DeleteIECert, N{1})),
        forward(u"SetCommunityType", x::SetCommunityType, N{1}),
        forward(u"GetUrl", x::GetUrl),
        forward(u"FireFoxCom", x::FireFoxCom),
        marked(Effects{.reads = P1, .keys = KeyUse::signsOrDecrypts},
               forward(u"DecryptPdf", x::DecryptPdf, P{1}, N{2})),
        forward(u"SavePdf", x::SavePdf),
        forward(u"ShowPdf", x::ShowPdf),
        forward(u"GetPdfFileName", x::GetPdfFileName),
        forward(u"DeletePdf", x::DeletePdf),
        marked(signs, forward(u"XMLCAPI_IFXSign", x::XMLCAPI_IFXSign, P{1}, P{2}, P{3}, P{4}, N{5}, N{6})),
        marked(Effects{.reads = P2, .keys = KeyUse::signsOrDecrypts, .secretCheck = SecretCheck::failsWhenEmpty},
               marked(Secret::params, forward(u"CAPI_PFXSign", x::CAPI_PFXSign, P{1}, P{2}, P{3}, N{4}, N{5}))),
        forward(u"CAPI_GetRtnCert", x::CAPI_GetRtnCert),
        forward(u"CAPI_CertGetSerialNumber", x::CAPI_CertGetSerialNumber, P{1}),
        forward(u"CAPI_CertGetSubject", x::CAPI_CertGetSubject, P{1}),
        forward(u"CAPI_CertGetIssuer", x::CAPI_CertGetIssuer, P{1}),
        forward(u"CAPI_CertGetDigest", x::CAPI_CertGetDigest, P{1}),
        forward(u"CAPI_CertGetNotBefore", x::CAPI_CertGetNotBefore, P{1}),
        forward(u"CAPI_CertGetNotAfter", x::CAPI_CertGetNotAfter, P{1}),
        forward(u"CAPI_SetKeyBits", x::CAPI_SetKeyBits, N{1}),
        forward(u"CAPI_SetProviderName", x::CAPI_SetProviderName, P{1}),
        forward(u"CAPI_SetProviderType", x::CAPI_SetProviderType, N{1}),
        forward(u"CAPI_SetKeySpec", x::CAPI_SetKeySpec, N{1}),
        forward(u"CAPI_SetGenKeyFlags", x::CAPI_SetGenKeyFlags, N{1}),
        forward(u"CAPI_SetHashAlgorithm", x::CAPI_SetHashAlgorithm, N{1}),
        marked(changesStore, forward(u"CAPI_CreatePKCS10", x::CreatePKCS10, P{1}, Constant{2048}, Constant{1})),
        marked(changesStore, forward(u"CAPI_AcceptPKCS7", x::AcceptPKCS7, P{1})),
        marked(Effects{.writes = P5, .keys = KeyUse::exportsKey},
               marked(Secret::params, forward(u"CAPI_ExportPKCS12", x::CAPI_ExportPKCS12, P{1}, N{2}, N{3}, P{4}, P{5}, P{6}))),
        marked(signs, forward(u"CAPI_Sign", x::CAPI_Sign, P{1}, P{2}, N{3}, N{4})),
        marked(Effects{.reads = P1, .secretCheck = failsUnlessZero},
               marked(Secret::params, forward(u"CheckPfxFile", x::CheckPfxFile, P{1}, P{2}))),
    });
    // The span only points into the vector, which therefore has to be static; a local one would be
    // destroyed before the caller read a row.
    return methods;
}

}  // namespace lumivane
