// The exports of the two IC-card libraries, VESKATM.dll and VESKCARD.dll, one line each. The
// decorated byte count follows from the argument count, so the two TWNCH2 (12 and 8 bytes) and
// the two TWNCH3 (20 and 16 bytes) are different declarations of the same name.
#pragma once

#include "components/binding.h"

namespace lumivane {

// Exported by both libraries under the same names and sizes.
namespace card_shared_exports {
using kinds::Text;
inline constexpr NumberExport<> ReadSN{"ReadSN"};
inline constexpr NumberExport<> Read1001{"Read1001"};
inline constexpr NumberExport<> ReadCardNo{"ReadCardNo"};
inline constexpr NumberExport<Text> VerifyANPin{"VerifyANPin"};
inline constexpr NumberExport<> GenRandom{"GenRandom"};
inline constexpr NumberExport<Text, Text> TermAuth{"TermAuth"};
inline constexpr NumberExport<> UnlockANPin{"UnlockANPin"};
inline constexpr NumberExport<Text> ResetANPIN{"ResetANPIN"};
inline constexpr NumberExport<> ConnectCard{"ConnectCard"};
inline constexpr NumberExport<> DisConnectCard{"DisConnectCard"};
inline constexpr NumberExport<> GetCardType{"GetCardType"};
inline constexpr NumberExport<Text> VerifyPin{"VerifyPin"};
inline constexpr NumberExport<Text> GenerateTAC{"GenerateTAC"};
inline constexpr NumberExport<Text, Text> TWNCH1{"TWNCH1"};
inline constexpr NumberExport<Text, Text, Text, Text> FISC1{"FISC1"};
inline constexpr TextExport<Text, Text, Text, Text, Text> FISC2{"FISC2"};
inline constexpr TextExport<> Get1001{"Get1001"};
inline constexpr TextExport<> GetRand{"GetRand"};
inline constexpr TextExport<> GetTAC{"GetTAC"};
inline constexpr TextExport<> GetCardNo{"GetCardNo"};
inline constexpr TextExport<> GetErrorMsg{"GetErrorMsg"};
}  // namespace card_shared_exports

// VESKATM.dll only.
namespace atm_exports {
using kinds::Text;
inline constexpr NumberExport<> ClearCard{"ClearCard"};
inline constexpr NumberExport<Text, Text, Text> TWNCH2{"TWNCH2"};
inline constexpr NumberExport<Text, Text, Text, Text, Text> TWNCH3{"TWNCH3"};
inline constexpr TextExport<> GetSN{"GetSN"};
inline constexpr TextExport<> GetAtmDllVersion{"GetAtmDllVersion"};
inline constexpr NumberExport<> GetCardReaderType{"GetCardReaderType"};
inline constexpr NumberExport<Text> SetCardReaderList{"SetCardReaderList"};
inline constexpr NumberExport<Text, Text> TWNCH2A{"TWNCH2A"};
}  // namespace atm_exports

// VESKCARD.dll only.
namespace card_exports {
using kinds::Number;
using kinds::Text;
// Reported with the status out-value.
inline constexpr NumberExport<> Unlock00CA{"Unlock00CA"};
inline constexpr NumberExport<> Unlock00C3{"Unlock00C3"};
inline constexpr NumberExport<Text, Text> TWNCH2{"TWNCH2"};
inline constexpr NumberExport<Text, Text, Text, Text> TWNCH3{"TWNCH3"};
inline constexpr TextExport<> GetSN{"GetSN"};  // filtered by CardBinding::GetSN
inline constexpr NumberExport<> GetErrorCode{"GetErrorCode"};
inline constexpr TextExport<> GetDllVersion{"GetDllVersion"};
// Without a status.
inline constexpr NumberExport<Text> WriteCertMAC{"WriteCertMAC"};
inline constexpr TextExport<> ReadBinary{"ReadBinary"};
inline constexpr TextExport<> ReadPKMAC{"ReadPKMAC"};
inline constexpr NumberExport<Text, Text> MoveCert{"MoveCert"};
inline constexpr TextExport<Number> ReadEF1001{"ReadEF1001"};
inline constexpr NumberExport<Text, Text> ChangeANPin{"ChangeANPin"};
inline constexpr NumberExport<Text> WriteEF8000{"WriteEF8000"};
inline constexpr NumberExport<Number, Text> WriteEF1001{"WriteEF1001"};
inline constexpr TextExport<Number, Text> Read8000{"Read8000"};
inline constexpr NumberExport<> Check{"Check"};
inline constexpr NumberExport<Text> ResetPIN{"ResetPIN"};
inline constexpr NumberExport<Text> VerrifyPIN{"VerrifyPIN"};
inline constexpr NumberExport<Text> UnlockKey{"UnlockKey"};
inline constexpr NumberExport<> GetCardStatus{"GetCardStatus"};
}  // namespace card_exports

}  // namespace lumivane
