// The PKCS11 module kind: the token component VESKPkcs11ATL.dll behind module id 11.
#pragma once

#include <span>
#include <string>

#include "components/library_module.h"
#include "components/pkcs11/pkcs11_binding.h"
#include "sessions/module_kinds.h"

namespace lumivane {

struct Pkcs11Module : BasicLibraryModule<Pkcs11Binding> {
    // `defaultPin`: the installation's 16 hexadecimal digits for DefaultPinCheck;
    // `symCryptText`: its fixed text for SymEncrypt and SymDecrypt.
    Pkcs11Module(std::string defaultPin, std::u16string symCryptText, const LibraryLoader& loader = platformLoader());

    std::string defaultPin;
};

// The PKCS11 method table: GetDllVersion to getErrorMsg, then GetCardType to GetHCAData. The
// other common methods are the session frame's.
std::span<const MethodRow> pkcs11Methods();

const ModuleKind& pkcs11ModuleKind();

}  // namespace lumivane
