// The exports of the certificate-store library VESKCapiATL.dll, one line each, in the
// groups of its export list. The decorated byte count follows from the argument count.
#pragma once

#include "components/binding.h"

namespace lumivane::capi_exports {

using kinds::Number;
using kinds::NumberPointer;
using kinds::Text;

// Number results, no arguments (0 bytes).
inline constexpr NumberExport<> GetErrorCode{"GetErrorCode"};
// No arguments make a byte count of 4 * 0, so the second lookup is for "_GetCapiErrorCode@0". A -1
// from call can be the library's own answer or a missing export; callWithStatus tells the two
// apart.
inline constexpr NumberExport<> GetCapiErrorCode{"GetCapiErrorCode"};
inline constexpr NumberExport<> GetPortEx{"GetPortEx"};
inline constexpr NumberExport<> GetCertKeyUsage{"GetCertKeyUsage"};
inline constexpr NumberExport<> GetIECertCount{"GetIECertCount"};
inline constexpr NumberExport<> FireFoxCom{"FireFoxCom"};
// SavePdf, ShowPdf, DeletePdf and GetPdfFileName take no argument, so the call itself does not say
// which PDF is meant.
inline constexpr NumberExport<> SavePdf{"SavePdf"};
inline constexpr NumberExport<> ShowPdf{"ShowPdf"};
inline constexpr NumberExport<> DeletePdf{"DeletePdf"};

// Number results, one text (4 bytes).
inline constexpr NumberExport<Text> SetProviderName{"SetProviderName"};
inline constexpr NumberExport<Text> AcceptPKCS7Ecc{"AcceptPKCS7Ecc"};
// Two method rows end here: AcceptPKCS7, which picks Param1 or Param4, and CAPI_AcceptPKCS7, which
// passes Param1.
inline constexpr NumberExport<Text> AcceptPKCS7{"AcceptPKCS7"};
inline constexpr NumberExport<Text> SetDefaultPfxFileName{"SetDefaultPfxFileName"};
// An export separate from SetProviderName; the method row of each name calls its own.
inline constexpr NumberExport<Text> CAPI_SetProviderName{"CAPI_SetProviderName"};

// Number results, one number (4 bytes).
inline constexpr NumberExport<Number> SetErrorCode{"SetErrorCode"};
// The argument has to be declared although CapiBinding passes a fixed 0: under stdcall the called
// function removes its four bytes from the stack.
inline constexpr NumberExport<Number> SetCapiErrorCode{"SetCapiErrorCode"};
inline constexpr NumberExport<Number> DeleteIECert{"DeleteIECert"};
inline constexpr NumberExport<Number> SetCommunityType{"SetCommunityType"};
inline constexpr NumberExport<Number> CAPI_SetKeyBits{"CAPI_SetKeyBits"};
inline constexpr NumberExport<Number> CAPI_SetProviderType{"CAPI_SetProviderType"};
inline constexpr NumberExport<Number> CAPI_SetKeySpec{"CAPI_SetKeySpec"};
inline constexpr NumberExport<Number> CAPI_SetGenKeyFlags{"CAPI_SetGenKeyFlags"};
inline constexpr NumberExport<Number> CAPI_SetHashAlgorithm{"CAPI_SetHashAlgorithm"};

// Text results, no arguments (0 bytes).
inline constexpr TextExport<> GetErrorMsg{"GetErrorMsg"};
// For text results an empty answer has three possible causes: the library gave an empty text, it
// gave a null pointer, or the export was not found.
inline constexpr TextExport<> GetCapiErrorMsg{"GetCapiErrorMsg"};
inline constexpr TextExport<> GetMacAddress{"GetMacAddress"};
inline constexpr TextExport<> GetOSName{"GetOSName"};
inline constexpr TextExport<> GetUserHomePath{"GetUserHomePath"};
inline constexpr TextExport<> GetCsrForSign{"GetCsrForSign"};
inline constexpr TextExport<> GetCsrForEncrypt{"GetCsrForEncrypt"};
inline constexpr TextExport<> GetImportedPfxFilePath{"GetImportedPfxFilePath"};
inline constexpr TextExport<> GetImportedPfxFileName{"GetImportedPfxFileName"};
inline constexpr TextExport<> GetExportedPfxFilePath{"GetExportedPfxFilePath"};
inline constexpr TextExport<> GetExportedPfxFileName{"GetExportedPfxFileName"};
inline constexpr TextExport<> GetSignerPfxFilePath{"GetSignerPfxFilePath"};
inline constexpr TextExport<> GetSignerPfxFileName{"GetSignerPfxFileName"};
// These certificate getters name no certificate in the call. The GetIECert group selects one by
// number, and the CAPI_CertGet group is handed a text instead.
inline constexpr TextExport<> GetCertB64{"GetCertB64"};
inline constexpr TextExport<> GetCertSubject{"GetCertSubject"};
inline constexpr TextExport<> GetCertSubjectCN{"GetCertSubjectCN"};
inline constexpr TextExport<> GetCertIssuer{"GetCertIssuer"};
inline constexpr TextExport<> GetCertSerial{"GetCertSerial"};
inline constexpr TextExport<> GetCertNotBefore{"GetCertNotBefore"};
inline constexpr TextExport<> GetCertNotAfter{"GetCertNotAfter"};
inline constexpr TextExport<> GetCertFinger{"GetCertFinger"};
inline constexpr TextExport<> GetUrl{"GetUrl"};
inline constexpr TextExport<> GetPdfFileName{"GetPdfFileName"};
inline constexpr TextExport<> CAPI_GetRtnCert{"CAPI_GetRtnCert"};

// Text results, one number (4 bytes).
inline constexpr TextExport<Number> GetIECertSerial{"GetIECertSerial"};
inline constexpr TextExport<Number> GetIECertCommonName{"GetIECertCommonName"};
inline constexpr TextExport<Number> GetIECertSubject{"GetIECertSubject"};
inline constexpr TextExport<Number> GetIECertIssuer{"GetIECertIssuer"};
inline constexpr TextExport<Number> GetIECertNotBefore{"GetIECertNotBefore"};
inline constexpr TextExport<Number> GetIECertNotAfter{"GetIECertNotAfter"};
inline constexpr TextExport<Number> GetIECertFinger{"GetIECertFinger"};

// Text results, one text (4 bytes).
inline constexpr TextExport<Text> CAPI_CertGetSerialNumber{"CAPI_CertGetSerialNumber"};
// A text pointer and a number both count as four bytes, so declaring the wrong kind here would
// still find "_CAPI_CertGetSubject@4". The declaration alone decides what the library receives.
inline constexpr TextExport<Text> CAPI_CertGetSubject{"CAPI_CertGetSubject"};
inline constexpr TextExport<Text> CAPI_CertGetIssuer{"CAPI_CertGetIssuer"};
inline constexpr TextExport<Text> CAPI_CertGetDigest{"CAPI_CertGetDigest"};
inline constexpr TextExport<Text> CAPI_CertGetNotBefore{"CAPI_CertGetNotBefore"};
inline constexpr TextExport<Text> CAPI_CertGetNotAfter{"CAPI_CertGetNotAfter"};

// Text results, text and number (8 bytes).
inline constexpr TextExport<Text, Number> Hash{"Hash"};
// Used by the HashFile row and as the first step of SignPKCS7ByBigFile, which reads the answer as
// hexadecimal text.
inline constexpr TextExport<Text, Number> HashFile{"HashFile"};
inline constexpr TextExport<Text, Number> CreateEccPKCS10{"CreateEccPKCS10"};
inline constexpr TextExport<Text, Number> SignPkcs1{"SignPkcs1"};
inline constexpr TextExport<Text, Number> SignPkcs7{"SignPkcs7"};
inline constexpr TextExport<Text, Number> SignPkcs1Hashed{"SignPkcs1Hashed"};
// SignPKCS7ByBigFile calls this as its second step, with the file's hash in Base64 as the text.
inline constexpr TextExport<Text, Number> SignPkcs7Hashed{"SignPkcs7Hashed"};
inline constexpr TextExport<Text, Number> CertDecryptPkcs7{"CertDecryptPkcs7"};

// Text results, text, text, number, number (16 bytes).
inline constexpr TextExport<Text, Text, Number, Number> SymEncrypt{"SymEncrypt"};
// Same arguments as SymEncrypt, but its method row marks the answer as secret too, not only the
// parameters.
inline constexpr TextExport<Text, Text, Number, Number> SymDecrypt{"SymDecrypt"};
inline constexpr TextExport<Text, Text, Number, Number> CertEncryptPkcs7{"CertEncryptPkcs7"};
inline constexpr TextExport<Text, Text, Number, Number> CAPI_Sign{"CAPI_Sign"};
// Four arguments give 4 * 4 = 16 bytes. ExportMobileFromPfx takes one more text and so has 20.
inline constexpr TextExport<Text, Text, Number, Number> ExportMobileFromIE{"ExportMobileFromIE"};

// The other exports.
inline constexpr TextExport<Text, Number, Number> CreatePKCS10{"CreatePKCS10"};
// Takes the same arguments as CreatePKCS10 but answers a number, so no request text comes back
// from this call.
inline constexpr NumberExport<Text, Number, Number> CreatePKCS10Pair{"CreatePKCS10Pair"};
inline constexpr NumberExport<Number, Number> PresetPasswdLengthRange{"PresetPasswdLengthRange"};
inline constexpr NumberExport<Text, Text, Text, Text, Number> ChangePfxPasswd{"ChangePfxPasswd"};
// Has the signature of ChangePfxPasswd, but its method row fills the last number from Param6,
// where ChangePfxPasswd uses Param5.
inline constexpr NumberExport<Text, Text, Text, Text, Number> ChangePfxPasswdEx{"ChangePfxPasswdEx"};
inline constexpr NumberExport<Text, Text, Text, Number, Number> QueryPfxInfo{"QueryPfxInfo"};
inline constexpr NumberExport<Text, Text, Text, Number, Number> ImportPfxToIE{"ImportPfxToIE"};
inline constexpr NumberExport<Text, Text, Text, Number, Number> ExportPfxFromIE{"ExportPfxFromIE"};
inline constexpr TextExport<Text, Text, Text, Number, Number> ExportMobileFromPfx{"ExportMobileFromPfx"};
inline constexpr NumberExport<Text, Number, Number> SelectSigner{"SelectSigner"};
// Seven arguments, so the decorated name is "_SelectSignerEx@28". The second text is the folder,
// which the method row passes through FolderParam.
inline constexpr NumberExport<Text, Text, Text, Text, Text, Number, Number> SelectSignerEx{"SelectSignerEx"};
// Takes a pointer to numbers, so a parameter's text cannot be forwarded as it is;
// CapiBinding::SelectSignerExOrder builds the array first.
inline constexpr NumberExport<NumberPointer> SelectSignerExOrder{"SelectSignerExOrder"};  // digits array
// Also 28 bytes, like SelectSignerEx, but the fourth argument is a number here and a text there.
// The byte count cannot reveal a mix-up of the two.
inline constexpr NumberExport<Text, Text, Text, Number, Text, Number, Number> SelectSignerEx2{"SelectSignerEx2"};
inline constexpr NumberExport<Text, Number> SelectSignerTSE{"SelectSignerTSE"};
inline constexpr NumberExport<Text, Number> DecryptPdf{"DecryptPdf"};
inline constexpr TextExport<Text, Text, Text, Text, Number, Number> XMLCAPI_IFXSign{"XMLCAPI_IFXSign"};
inline constexpr TextExport<Text, Text, Text, Number, Number> CAPI_PFXSign{"CAPI_PFXSign"};
// The two numbers stand between the texts, unlike in most exports above; the order must match the
// library's, as the 24 bytes would be the same in any order.
inline constexpr NumberExport<Text, Number, Number, Text, Text, Text> CAPI_ExportPKCS12{"CAPI_ExportPKCS12"};
inline constexpr TextExport<Text, Text> CheckPfxFile{"CheckPfxFile"};

}  // namespace lumivane::capi_exports
