#pragma once

#include "sessions/module_kinds.h"

namespace lumivane {

const ModuleKind& pkcs11ModuleKind();

}  // namespace lumivane
