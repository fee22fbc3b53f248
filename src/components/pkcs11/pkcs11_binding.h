// The token library VESKPkcs11ATL.dll: every export through the generic caller
// (binding.call(pkcs11_exports::Login, pin, id)), plus the operations that add a value of the
// installation's own.
#pragma once

#include <cstdint>
#include <string>

#include "components/binding.h"
#include "components/pkcs11/default_pin.h"
#include "components/pkcs11/pkcs11_exports.h"

namespace lumivane {

class Pkcs11Binding : public ComponentBinding {
public:
    using ComponentBinding::ComponentBinding;

    // The installation's fixed text that SymEncrypt and SymDecrypt receive as third argument.
    void setSymCryptText(std::u16string text) { symCryptText_ = std::move(text); }
    const std::u16string& symCryptText() const { return symCryptText_; }

    int32_t SymEncrypt(kinds::Text data, kinds::Text key) const;
    int32_t SymDecrypt(kinds::Text data, kinds::Text key) const;
    int32_t Login2(const DefaultPinBytes& pin) const;

private:
    std::u16string symCryptText_;
};

}  // namespace lumivane
