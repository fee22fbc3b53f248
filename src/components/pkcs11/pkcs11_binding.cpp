/*
 * Adds the installation's own text or PIN to three token calls. The text's length is checked by
 * symCrypt in pkcs11_methods.cpp, not here.
 */
#include "components/pkcs11/pkcs11_binding.h"

namespace lumivane {

int32_t Pkcs11Binding::SymEncrypt(kinds::Text data, kinds::Text key) const {
    return call(pkcs11_exports::SymEncrypt, data, key, symCryptText_.c_str());
}

int32_t Pkcs11Binding::SymDecrypt(kinds::Text data, kinds::Text key) const {
    return call(pkcs11_exports::SymDecrypt, data, key, symCryptText_.c_str());
}

// The pointer is valid only while `pin` lives.
int32_t Pkcs11Binding::Login2(const DefaultPinBytes& pin) const { return call(pkcs11_exports::Login2, pin.c_str()); }

}  // namespace lumivane
