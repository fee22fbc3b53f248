#pragma once

#include "sessions/module_kinds.h"

namespace lumivane {

const ModuleKind& capiModuleKind();

}  // namespace lumivane
