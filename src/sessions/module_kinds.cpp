/*
 * Finds module kinds by InitDLL value or id, and tells whether a method name is served and which
 * secret marks it has. The answers come from the caller's rows and the shared method tables; no
 * state is kept. UTF-8 names are validated, then widened once for the searches.
 */
#include "sessions/module_kinds.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "sessions/session_methods.h"

namespace lumivane {

const ModuleKind* findModuleKind(ModuleKinds kinds, std::string_view initDllValue) {
    const std::string upper = toUpperAscii(initDllValue);
    for (const ModuleKind& kind : kinds) {
        // A substring match, so row order decides: with a row AB before ABC, "xabc.dll" yields AB.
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

bool isKnownMethod(ModuleKinds kinds, const ModuleKind* kind, std::string_view name) {
    if (!isValidUtf8(name)) return false;
    const std::u16string wide = utf8ToUtf16(name);
    if (kind) return kindKnows(*kind, wide);
    // With no kinds this is false, even for a server-authentication name.
    return std::any_of(kinds.begin(), kinds.end(), [&](const ModuleKind& k) { return kindKnows(k, wide); });
}

Secret methodSecret(ModuleKinds kinds, std::string_view name) {
    if (!isValidUtf8(name)) return Secret::none;
    const std::u16string wide = utf8ToUtf16(name);
    // No kind is given, so marks of same-named rows are combined across all kinds.
    Secret secret = secretOf(serverAuthMethods(), wide) | secretOf(commonMethods(), wide);
    for (const ModuleKind& kind : kinds) {
        if (kind.methods) secret = secret | secretOf(kind.methods(), wide);
    }
    return secret;
}

}  // namespace lumivane
