// The module kinds this agent serves. The composition root builds the list and hands it to the
// session layer, which is generic over it.
#pragma once

#include "sessions/module_kinds.h"

namespace lumivane {

// In the order in which an InitDLL value is tested.
ModuleKinds moduleKinds();

}  // namespace lumivane
