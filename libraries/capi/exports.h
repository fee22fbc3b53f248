// Every export of the certificate-store library VESKCapiATL.dll, in the groups of its export
// list. What each one does is in docs/capi-component.md.
#pragma once

#include <cstdint>

// C linkage keeps the names unmangled, so a caller can look them up as written. It also rules out
// overloading: variants with other parameters need names of their own. Default visibility keeps
// the symbols exported even when the library is built with hidden visibility.
#define CAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace lumivane::capi::kinds {
using Text = const char16_t*;  // NUL-terminated UTF-16: arguments owned by the caller, results by us
using Number = int32_t;
using Digits = int32_t*;       // one number per digit; no length is passed
}  // namespace lumivane::capi::kinds

using lumivane::capi::kinds::Digits;
using lumivane::capi::kinds::Number;
using lumivane::capi::kinds::Text;

// Number results, no arguments.
CAPI_EXPORT Number GetErrorCode();
CAPI_EXPORT Number GetCapiErrorCode();
CAPI_EXPORT Number GetPortEx();
CAPI_EXPORT Number GetCertKeyUsage();
CAPI_EXPORT Number GetIECertCount();
CAPI_EXPORT Number FireFoxCom();
CAPI_EXPORT Number SavePdf();
CAPI_EXPORT Number ShowPdf();
CAPI_EXPORT Number DeletePdf();

// Number results, one text.
CAPI_EXPORT Number SetProviderName(Text);
// Takes the same path as AcceptPKCS7: the certificate is matched to a waiting key by key id, so
// the kind of key makes no difference.
CAPI_EXPORT Number AcceptPKCS7Ecc(Text);
CAPI_EXPORT Number AcceptPKCS7(Text);
CAPI_EXPORT Number SetDefaultPfxFileName(Text);
CAPI_EXPORT Number CAPI_SetProviderName(Text);

// Number results, one number.
CAPI_EXPORT Number SetErrorCode(Number);
CAPI_EXPORT Number SetCapiErrorCode(Number);
CAPI_EXPORT Number DeleteIECert(Number);
CAPI_EXPORT Number SetCommunityType(Number);
CAPI_EXPORT Number CAPI_SetKeyBits(Number);
CAPI_EXPORT Number CAPI_SetProviderType(Number);
CAPI_EXPORT Number CAPI_SetKeySpec(Number);
CAPI_EXPORT Number CAPI_SetGenKeyFlags(Number);
CAPI_EXPORT Number CAPI_SetHashAlgorithm(Number);

// Text results, no arguments.
CAPI_EXPORT Text GetErrorMsg();
CAPI_EXPORT Text GetCapiErrorMsg();
CAPI_EXPORT Text GetMacAddress();
CAPI_EXPORT Text GetOSName();
CAPI_EXPORT Text GetUserHomePath();
CAPI_EXPORT Text GetCsrForSign();
// Filled by CreatePKCS10Pair. A later CreatePKCS10 or CreateEccPKCS10 replaces the signing request
// but leaves this one as it was, so the two may then come from different calls.
CAPI_EXPORT Text GetCsrForEncrypt();
CAPI_EXPORT Text GetImportedPfxFilePath();
CAPI_EXPORT Text GetImportedPfxFileName();
CAPI_EXPORT Text GetExportedPfxFilePath();
CAPI_EXPORT Text GetExportedPfxFileName();
CAPI_EXPORT Text GetSignerPfxFilePath();
CAPI_EXPORT Text GetSignerPfxFileName();
CAPI_EXPORT Text GetCertB64();
CAPI_EXPORT Text GetCertSubject();
CAPI_EXPORT Text GetCertSubjectCN();
CAPI_EXPORT Text GetCertIssuer();
CAPI_EXPORT Text GetCertSerial();
CAPI_EXPORT Text GetCertNotBefore();
CAPI_EXPORT Text GetCertNotAfter();
CAPI_EXPORT Text GetCertFinger();
CAPI_EXPORT Text GetUrl();
CAPI_EXPORT Text GetPdfFileName();
// The certificate that AcceptPKCS7 or AcceptPKCS7Ecc last matched to a key, as Base64 of its DER.
CAPI_EXPORT Text CAPI_GetRtnCert();

// Text results, one number.
CAPI_EXPORT Text GetIECertSerial(Number);
CAPI_EXPORT Text GetIECertCommonName(Number);
CAPI_EXPORT Text GetIECertSubject(Number);
CAPI_EXPORT Text GetIECertIssuer(Number);
CAPI_EXPORT Text GetIECertNotBefore(Number);
CAPI_EXPORT Text GetIECertNotAfter(Number);
CAPI_EXPORT Text GetIECertFinger(Number);

// Text results, one text.
CAPI_EXPORT Text CAPI_CertGetSerialNumber(Text);
CAPI_EXPORT Text CAPI_CertGetSubject(Text);
CAPI_EXPORT Text CAPI_CertGetIssuer(Text);
CAPI_EXPORT Text CAPI_CertGetDigest(Text);
CAPI_EXPORT Text CAPI_CertGetNotBefore(Text);
CAPI_EXPORT Text CAPI_CertGetNotAfter(Text);

// Text results, text and number.
CAPI_EXPORT Text Hash(Text, Number);
// The number is the hash algorithm, with 0 for the configured one; the result is lowercase
// hexadecimal, not Base64.
CAPI_EXPORT Text HashFile(Text, Number);
// The number is the curve size (0 or 256 for P-256, 384 for P-384). The key flags come from the
// component's state, as there is no parameter for them.
CAPI_EXPORT Text CreateEccPKCS10(Text, Number);
CAPI_EXPORT Text SignPkcs1(Text, Number);
// Here the number holds flags, not an algorithm as in SignPkcs1: bit 0 asks for a detached
// signature, and the digest is the configured one.
CAPI_EXPORT Text SignPkcs7(Text, Number);
// The number is an algorithm that must agree with the length of the hash; 0 accepts whatever the
// length implies.
CAPI_EXPORT Text SignPkcs1Hashed(Text, Number);
// The number is ignored, and the result is detached because the content is not known.
CAPI_EXPORT Text SignPkcs7Hashed(Text, Number);
CAPI_EXPORT Text CertDecryptPkcs7(Text, Number);

// Text results, text, text, number, number.
CAPI_EXPORT Text SymEncrypt(Text, Text, Number, Number);
// Both numbers are ignored here and in SymEncrypt, so they cannot select another cipher or format.
CAPI_EXPORT Text SymDecrypt(Text, Text, Number, Number);
// The second text holds the recipients' certificates; when it is empty, the signer's own
// certificate is used. The numbers are ignored.
CAPI_EXPORT Text CertEncryptPkcs7(Text, Text, Number, Number);
// The parameters are data, subject, hash algorithm and flags. An empty subject means the signer
// already chosen.
CAPI_EXPORT Text CAPI_Sign(Text, Text, Number, Number);
CAPI_EXPORT Text ExportMobileFromIE(Text, Text, Number, Number);

// The other exports.
CAPI_EXPORT Text CreatePKCS10(Text, Number, Number);
// Returns a status only; the two requests are fetched with GetCsrForSign and GetCsrForEncrypt.
CAPI_EXPORT Number CreatePKCS10Pair(Text, Number, Number);
CAPI_EXPORT Number PresetPasswdLengthRange(Number, Number);
CAPI_EXPORT Number ChangePfxPasswd(Text, Text, Text, Text, Number);
CAPI_EXPORT Number ChangePfxPasswdEx(Text, Text, Text, Text, Number);
CAPI_EXPORT Number QueryPfxInfo(Text, Text, Text, Number, Number);
CAPI_EXPORT Number ImportPfxToIE(Text, Text, Text, Number, Number);
CAPI_EXPORT Number ExportPfxFromIE(Text, Text, Text, Number, Number);
CAPI_EXPORT Text ExportMobileFromPfx(Text, Text, Text, Number, Number);
CAPI_EXPORT Number SelectSigner(Text, Number, Number);
CAPI_EXPORT Number SelectSignerEx(Text, Text, Text, Text, Text, Number, Number);
CAPI_EXPORT Number SelectSignerExOrder(Digits);
CAPI_EXPORT Number SelectSignerEx2(Text, Text, Text, Number, Text, Number, Number);
CAPI_EXPORT Number SelectSignerTSE(Text, Number);
CAPI_EXPORT Number DecryptPdf(Text, Number);
CAPI_EXPORT Text XMLCAPI_IFXSign(Text, Text, Text, Text, Number, Number);
CAPI_EXPORT Text CAPI_PFXSign(Text, Text, Text, Number, Number);
CAPI_EXPORT Number CAPI_ExportPKCS12(Text, Number, Number, Text, Text, Text);
CAPI_EXPORT Text CheckPfxFile(Text, Text);
