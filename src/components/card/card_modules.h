#pragma once

#include "sessions/module_kinds.h"

namespace lumivane {

const ModuleKind& cardModuleKind();
const ModuleKind& atmModuleKind();

}  // namespace lumivane
