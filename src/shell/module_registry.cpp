/*
 * Gathers the kinds that the component and TPM modules describe into one array, built at the first
 * call and reused by every later one.
 */
#include "shell/module_registry.h"

#include <array>

#include "components/capi/capi_module.h"
#include "components/card/card_modules.h"
#include "components/pkcs11/pkcs11_module.h"
#include "tpm/tpm_module.h"

namespace lumivane {

ModuleKinds moduleKinds() {
    static const std::array<ModuleKind, 5> kinds = {capiModuleKind(), pkcs11ModuleKind(), cardModuleKind(),
                                                    atmModuleKind(), tpmModuleKind()};
    return kinds;
}

}  // namespace lumivane
