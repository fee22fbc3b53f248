#include "sessions/module_kinds.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace lumivane {

const ModuleKind* findModuleKind(ModuleKinds kinds, std::string_view initDllValue) {
    const std::string upper = toUpperAscii(initDllValue);
    for (const ModuleKind& kind : kinds) {
        if (upper.find(kind.name) != std::string::npos) return &kind;
    }
    return nullptr;
}

const ModuleKind* moduleKindById(ModuleKinds kinds, int32_t moduleId) {
    for (const ModuleKind& kind : kinds) {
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

bool isKnownMethod(ModuleKinds kinds, const ModuleKind* kind, std::string_view name) {
    if (!isValidUtf8(name)) return false;
    const std::u16string wide = utf8ToUtf16(name);
    if (kind) return kindKnows(*kind, wide);
    return std::any_of(kinds.begin(), kinds.end(), [&](const ModuleKind& k) { return kindKnows(k, wide); });
}

}  // namespace lumivane
