// The methods whose parameters or answers carry secrets (PINs, passwords, server responses,
// decrypted data, exported keys): the traffic log shows such values as "***" and their length.
// Every name here is a method of some kind's table or of the session layer.
#pragma once

#include <span>
#include <string_view>

namespace lumivane {

struct SecretMethod {
    std::string_view name;
    bool secretParams;  // Param1..Param9
    bool secretAnswer;  // the answer text
};

std::span<const SecretMethod> secretMethods();

// The row of `method` (its UTF-8 bytes), or null.
const SecretMethod* findSecretMethod(std::string_view method);

}  // namespace lumivane
