#include "sessions/module_kinds.h"

#include <algorithm>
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

bool isServerAuthMethod(std::u16string_view name) {
    static constexpr std::array<std::u16string_view, 7> names = {
        u"GetServerAuth",       u"GetServerCode",    u"VerifyServerResponse", u"GenAuthenCode",
        u"GetAuthenCodeData", u"CheckAuthenResponse", u"GetAuthenState"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// The common methods that the session frame answers before the kind's own table.
bool isCommonMethod(const ModuleKind& kind, std::u16string_view name) {
    if (name == u"GetAgentVersion" || name == u"GetVersion" || name == u"finalizeAgent") return true;
    if (kind.dllVersionIsProductVersion && (name == u"GetDllVersion" || name == u"GetDLLVersion")) return true;
    if (kind.errorCode && (name == u"GetErrorCode" || name == u"getErrorCode")) return true;
    return kind.errorMessage && (name == u"GetErrorMsg" || name == u"getErrorMsg");
}

bool kindKnows(const ModuleKind& kind, std::u16string_view name) {
    return isServerAuthMethod(name) || isCommonMethod(kind, name) || (kind.hasMethod && kind.hasMethod(name));
}

}  // namespace

bool isKnownMethod(const ModuleKind* kind, std::string_view name) {
    if (!isValidUtf8(name)) return false;
    const std::u16string wide = utf8ToUtf16(name);
    if (kind) return kindKnows(*kind, wide);
    return std::any_of(moduleKinds().begin(), moduleKinds().end(),
                       [&](const ModuleKind& k) { return kindKnows(k, wide); });
}

}  // namespace lumivane
