// The exports of the token library VESKPkcs11ATL.dll, one line each. The decorated byte count
// follows from the argument count.
#pragma once

#include "components/binding.h"

namespace lumivane::pkcs11_exports {

using kinds::Bytes;
using kinds::Number;
using kinds::Text;

// Number results, no arguments (0 bytes).
inline constexpr NumberExport<> GetCardType{"GetCardType"};
inline constexpr NumberExport<> GetCardStatus{"GetCardStatus"};
// Reached by the Logout row and by forceLogout in pkcs11_module.cpp, which drops the result; both
// call it without arguments.
inline constexpr NumberExport<> Logout{"Logout"};
inline constexpr NumberExport<> GetVESKPKICardInfo{"GetVESKPKICardInfo"};
// Receives nothing from the command, yet its row is marked as a log-in and treats the command's
// parameters as secret.
inline constexpr NumberExport<> LoginUI{"LoginUI"};
// The row marks this as both changing the certificate store and deleting from it.
inline constexpr NumberExport<> ClearExpiredCert{"ClearExpiredCert"};
inline constexpr NumberExport<> SlotDetect{"SlotDetect"};
inline constexpr NumberExport<> CheckCardReader{"CheckCardReader"};
inline constexpr NumberExport<> SavePdf{"SavePdf"};
inline constexpr NumberExport<> ShowPdf{"ShowPdf"};
inline constexpr NumberExport<> DeletePdf{"DeletePdf"};
// The GetErrorCode and getErrorCode rows do not use this constant but GetErrorCodeExport of
// library_module.h, equal in name and signature; a change to one has to be made in the other.
inline constexpr NumberExport<> GetErrorCode{"GetErrorCode"};

// Number results, one text (4 bytes).
inline constexpr NumberExport<Text> SignPKCS7{"SignPKCS7"};
// The text is a file path, not the data to sign: the row marks Param1 as a file that is read. The
// same holds for SignPKCS7ByBigFile and SignPKCS1ByFile.
inline constexpr NumberExport<Text> SignPKCS7ByFile{"SignPKCS7ByFile"};
inline constexpr NumberExport<Text> SignPKCS7UTF8{"SignPKCS7UTF8"};
inline constexpr NumberExport<Text> SignPKCS7ByBigFile{"SignPKCS7ByBigFile"};
inline constexpr NumberExport<Text> VerifyPKCS7{"VerifyPKCS7"};
inline constexpr NumberExport<Text> SignPKCS1{"SignPKCS1"};
inline constexpr NumberExport<Text> SignPKCS1ByFile{"SignPKCS1ByFile"};
inline constexpr NumberExport<Text> IFXVerify{"IFXVerify"};
inline constexpr NumberExport<Text> ReadHCAData{"ReadHCAData"};

// Number results, one number (4 bytes).
inline constexpr NumberExport<Number> SetTokenType{"SetTokenType"};
inline constexpr NumberExport<Number> SelectCert{"SelectCert"};
inline constexpr NumberExport<Number> SelectCertUI{"SelectCertUI"};
inline constexpr NumberExport<Number> ICCardInsertCheck{"ICCardInsertCheck"};
inline constexpr NumberExport<Number> SetEncoding{"SetEncoding"};

// Number results, one narrow byte string (4 bytes).
inline constexpr NumberExport<Bytes> Login2{"Login2"};

// Number results, two texts (8 bytes).
inline constexpr NumberExport<Text, Text> Login{"Login"};
inline constexpr NumberExport<Text, Text> readGPKIUserData{"readGPKIUserData"};
inline constexpr NumberExport<Text, Text> CertEncrypt{"CertEncrypt"};
inline constexpr NumberExport<Text, Text> ImportCert{"ImportCert"};

// Number results, text and number (8 bytes).
inline constexpr NumberExport<Text, Number> Hash{"Hash"};
// Unlike Hash, the text names a file, and the row declares that file as read.
inline constexpr NumberExport<Text, Number> HashFile{"HashFile"};
inline constexpr NumberExport<Text, Number> SignPkcs1Hashed{"SignPkcs1Hashed"};
inline constexpr NumberExport<Text, Number> AcceptPKCS7{"AcceptPKCS7"};
// Its row carries the same marks as the signing of a file: Param1 is a file that is read, and a
// private key is used.
inline constexpr NumberExport<Text, Number> DecryptPdf{"DecryptPdf"};

// The other number exports.
inline constexpr NumberExport<Number, Text> SelectCertID{"SelectCertID"};
// No method row leads here. reportServerAuth calls it to store a server authentication's outcome
// as the component's last error, number first, for example (0, u"成功(0)").
inline constexpr NumberExport<Number, Text> SetErrorCode{"SetErrorCode"};
// A command supplies only the first two texts; Pkcs11Binding::SymEncrypt appends the third. Three
// arguments of 4 bytes each make 12 bytes.
inline constexpr NumberExport<Text, Text, Text> SymEncrypt{"SymEncrypt"};  // third: the fixed text
// Has the same argument order as SymEncrypt, which lets one template, symCrypt in
// pkcs11_methods.cpp, serve both.
inline constexpr NumberExport<Text, Text, Text> SymDecrypt{"SymDecrypt"};  // third: the fixed text
// Two rows call this with different parameter orders: MakePKCS10 passes Param1, Param2, Param3 as
// they come, while CreatePKCS10 passes Param3, Param2, Param1. A change of signature affects both.
inline constexpr NumberExport<Number, Number, Text> MakePKCS10{"MakePKCS10"};
// The ChangeCardPasswd row takes the last number from Param3; the ChangePin row fixes it at 0, so
// a Param3 sent with ChangePin is not passed on.
inline constexpr NumberExport<Text, Text, Number> ChangeCardPasswd{"ChangeCardPasswd"};
// The longest argument list here: four arguments, 16 bytes.
inline constexpr NumberExport<Text, Text, Text, Number> IFXSign{"IFXSign"};

// Text results, no arguments (0 bytes).
inline constexpr TextExport<> GetCertFinger{"GetCertFinger"};
inline constexpr TextExport<> GetSelectedCertB64{"GetSelectedCertB64"};
inline constexpr TextExport<> GetSelectedCertSerial{"GetSelectedCertSerial"};
inline constexpr TextExport<> GetSelectedCertSubject{"GetSelectedCertSubject"};
inline constexpr TextExport<> GetSelectedCertIssuer{"GetSelectedCertIssuer"};
inline constexpr TextExport<> GetSelectedCertNotBefore{"GetSelectedCertNotBefore"};
inline constexpr TextExport<> GetSelectedCertNotAfter{"GetSelectedCertNotAfter"};
inline constexpr TextExport<> GetVESKCardSN{"GetVESKCardSN"};
inline constexpr TextExport<> GetVESKCardType{"GetVESKCardType"};
inline constexpr TextExport<> GetHiCertType{"GetHiCertType"};
inline constexpr TextExport<> GetHiCertTailCitizenID{"GetHiCertTailCitizenID"};
inline constexpr TextExport<> GetHiCertUniformOrganizationID{"GetHiCertUniformOrganizationID"};
inline constexpr TextExport<> GetCardPriSec{"GetCardPriSec"};
inline constexpr TextExport<> GetPKCS7Data{"GetPKCS7Data"};
inline constexpr TextExport<> GetGPKICardNo{"GetGPKICardNo"};
inline constexpr TextExport<> getGPKIUserData{"getGPKIUserData"};
inline constexpr TextExport<> GetVerifiedContent{"GetVerifiedContent"};
inline constexpr TextExport<> GetVerifiedCertB64{"GetVerifiedCertB64"};
inline constexpr TextExport<> GetVerifiedCertSerial{"GetVerifiedCertSerial"};
inline constexpr TextExport<> GetVerifiedCertSubject{"GetVerifiedCertSubject"};
inline constexpr TextExport<> GetVerifiedCertIssuer{"GetVerifiedCertIssuer"};
inline constexpr TextExport<> GetVerifiedCertNotBefore{"GetVerifiedCertNotBefore"};
inline constexpr TextExport<> GetVerifiedCertNotAfter{"GetVerifiedCertNotAfter"};
inline constexpr TextExport<> GetCertEncryptedData{"GetCertEncryptedData"};
inline constexpr TextExport<> GetHashedData{"GetHashedData"};
inline constexpr TextExport<> GetSymEncryptedData{"GetSymEncryptedData"};
// Its row marks the answer as secret, as this text is decrypted data; GetSymEncryptedData has no
// such mark.
inline constexpr TextExport<> GetSymDecryptedData{"GetSymDecryptedData"};
// Answers two method names, GetPKCS1Data and GetPKCS1SignData.
inline constexpr TextExport<> GetPKCS1Data{"GetPKCS1Data"};
// Answers two method names, GetBase64CSR and GetPKCS10.
inline constexpr TextExport<> GetBase64CSR{"GetBase64CSR"};
inline constexpr TextExport<> GetBase64MAC{"GetBase64MAC"};
inline constexpr TextExport<> GetHiCertCaName{"GetHiCertCaName"};
inline constexpr TextExport<> GetHiCertSubjectTypeCht{"GetHiCertSubjectTypeCht"};
inline constexpr TextExport<> GetHiCertSubjectTypeEng{"GetHiCertSubjectTypeEng"};
inline constexpr TextExport<> GetHiCertEntityOID{"GetHiCertEntityOID"};
// Answers GetIFXSignData and also GetIfxSignData, a method name that differs only in letter case.
inline constexpr TextExport<> GetIFXSignData{"GetIFXSignData"};
inline constexpr TextExport<> GetCardSerial{"GetCardSerial"};
inline constexpr TextExport<> GetBasicData{"GetBasicData"};
inline constexpr TextExport<> GetHCAData{"GetHCAData"};
inline constexpr TextExport<> GetPdfFileName{"GetPdfFileName"};
// As with GetErrorCode, the common rows use the twin in library_module.h, GetErrorMsgExport, so
// the two have to agree.
inline constexpr TextExport<> GetErrorMsg{"GetErrorMsg"};

}  // namespace lumivane::pkcs11_exports
