#include "sessions/module_kinds.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "components/capi/capi_module.h"
#include "components/card/card_modules.h"
#include "components/pkcs11/pkcs11_module.h"
#include "sessions/session_methods.h"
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

bool isServerAuthMethod(std::u16string_view name) { return findMethodRow(serverAuthMethods(), name) != nullptr; }

namespace {

bool kindKnows(const ModuleKind& kind, std::u16string_view name) {
    return isServerAuthMethod(name) || findMethodRow(commonMethods(), name) ||
           (kind.methods && findMethodRow(kind.methods(), name));
}

template <class Rows>
Secret secretOf(const Rows& rows, std::u16string_view name) {
    const auto* row = findMethodRow(rows, name);
    return row ? row->secret : Secret::none;
}

}  // namespace

bool isKnownMethod(const ModuleKind* kind, std::string_view name) {
    if (!isValidUtf8(name)) return false;
    const std::u16string wide = utf8ToUtf16(name);
    if (kind) return kindKnows(*kind, wide);
    return std::any_of(moduleKinds().begin(), moduleKinds().end(),
                       [&](const ModuleKind& k) { return kindKnows(k, wide); });
}

Secret methodSecret(std::string_view name) {
    if (!isValidUtf8(name)) return Secret::none;
    const std::u16string wide = utf8ToUtf16(name);
    Secret secret = secretOf(serverAuthMethods(), wide) | secretOf(commonMethods(), wide);
    for (const ModuleKind& kind : moduleKinds()) {
        if (kind.methods) secret = secret | secretOf(kind.methods(), wide);
    }
    return secret;
}

}  // namespace lumivane
