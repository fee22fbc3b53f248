#include "sessions/module_kinds.h"

#include <array>

#include "common/text.h"
#include "components/capi/capi_module.h"
#include "components/card/card_modules.h"
#include "components/pkcs11/pkcs11_module.h"
#include "tpm/tpm_module.h"

namespace lumivane {

std::span<const ModuleKind> moduleKinds() {
    static const std::array<ModuleKind, 5> kinds = {capiModuleKind(), pkcs11ModuleKind(), cardModuleKind(),
                                                    atmModuleKind(), tpmModuleKind()};
    return kinds;
}

const ModuleKind* findModuleKind(std::string_view initDllValue) {
    const std::string upper = toUpperAscii(initDllValue);
    for (const ModuleKind& kind : moduleKinds()) {
        if (upper.find(kind.name) != std::string::npos) return &kind;
    }
    return nullptr;
}

const ModuleKind* moduleKindById(int32_t moduleId) {
    for (const ModuleKind& kind : moduleKinds()) {
        if (kind.moduleId == moduleId) return &kind;
    }
    return nullptr;
}

}  // namespace lumivane
