// The two IC-card module kinds: ATM (VESKATM.dll, module id 13) and CARD (VESKCARD.dll, module
// id 10).
#pragma once

#include <optional>

#include "components/card/card_bindings.h"
#include "components/library_module.h"
#include "sessions/module_kinds.h"

namespace lumivane {

struct AtmModule : BasicLibraryModule<AtmBinding> {
    explicit AtmModule(const LibraryLoader& loader = platformLoader());
};

struct CardModule : BasicLibraryModule<CardBinding> {
    explicit CardModule(const LibraryLoader& loader = platformLoader());
};

// The method tables, with the common methods whose answer is the component's own
// (GetDllVersion, GetDLLVersion, GetErrorMsg and, for CARD, GetErrorCode); nullopt for a name
// the table does not have.
std::optional<MethodAnswer> runAtmMethod(const AtmModule& module, const ComponentCommand& command);
std::optional<MethodAnswer> runCardMethod(const CardModule& module, const ComponentCommand& command);
bool hasAtmMethod(std::u16string_view name);
bool hasCardMethod(std::u16string_view name);

const ModuleKind& cardModuleKind();
const ModuleKind& atmModuleKind();

}  // namespace lumivane
