// The two IC-card module kinds: ATM (VESKATM.dll, module id 13) and CARD (VESKCARD.dll, module
// id 10).
#pragma once

#include <span>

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
// (GetDllVersion, GetDLLVersion, GetErrorMsg and, for CARD, GetErrorCode).
std::span<const MethodRow> atmMethods();
std::span<const MethodRow> cardMethods();

const ModuleKind& cardModuleKind();
const ModuleKind& atmModuleKind();

}  // namespace lumivane
