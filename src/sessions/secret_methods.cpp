#include "sessions/secret_methods.h"

#include <algorithm>
#include <array>

namespace lumivane {
namespace {

constexpr bool kParams = true;
constexpr bool kAnswer = true;

constexpr auto kSecretMethods = std::to_array<SecretMethod>({
    // Server authentication, answered by the session layer for every kind: the responses.
    {"VerifyServerResponse", kParams, false},
    {"CheckAuthenResponse", kParams, false},
    // Certificate store (CAPI): PFX passwords, the symmetric key, decrypted data and exported keys.
    {"CAPI_ExportPKCS12", kParams, false},
    {"CAPI_PFXSign", kParams, false},
    {"ChangePfxPasswd", kParams, false},
    {"ChangePfxPasswdEx", kParams, false},
    {"CheckPfxFile", kParams, false},
    {"ExportMobileFromIE", kParams, kAnswer},
    {"ExportMobileFromPfx", kParams, kAnswer},
    {"ExportPfxFromIE", kParams, false},
    {"ImportPfxToIE", kParams, false},
    {"PresetPasswdLengthRange", kParams, false},
    {"QueryPfxInfo", kParams, false},
    {"SelectSigner", kParams, false},
    {"SelectSignerEx", kParams, false},
    {"SelectSignerEx2", kParams, false},
    {"SelectSignerExOrder", kParams, false},
    {"SelectSignerTSE", kParams, false},
    {"CertDecryptPkcs7", false, kAnswer},
    // Both CAPI and PKCS11: the key and, for SymDecrypt, the plaintext.
    {"SymEncrypt", kParams, false},
    {"SymDecrypt", kParams, kAnswer},
    // Token (PKCS11): PINs and decrypted data.
    {"ChangeCardPasswd", kParams, false},
    {"ChangePin", kParams, false},
    {"DefaultPinCheck", kParams, false},
    {"Login", kParams, false},
    {"LoginUI", kParams, false},
    {"GetSymDecryptedData", false, kAnswer},
    // IC cards (ATM, CARD): PINs and unlock codes.
    {"ChangeANPin", kParams, false},
    {"ResetANPIN", kParams, false},
    {"ResetPIN", kParams, false},
    {"Unlock00C3", kParams, false},
    {"Unlock00CA", kParams, false},
    {"UnlockANPin", kParams, false},
    {"UnlockKey", kParams, false},
    {"VerifyANPin", kParams, false},
    {"VerifyPin", kParams, false},
    {"VerrifyPIN", kParams, false},
});

}  // namespace

std::span<const SecretMethod> secretMethods() { return kSecretMethods; }

const SecretMethod* findSecretMethod(std::string_view method) {
    const auto found = std::find_if(kSecretMethods.begin(), kSecretMethods.end(),
                                    [method](const SecretMethod& m) { return m.name == method; });
    return found == kSecretMethods.end() ? nullptr : &*found;
}

}  // namespace lumivane
