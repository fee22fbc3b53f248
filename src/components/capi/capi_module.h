// The CAPI module kind: the certificate-store component VESKCapiATL.dll behind module id 12.
#pragma once

#include <span>

#include "components/capi/capi_binding.h"
#include "components/library_module.h"
#include "sessions/module_kinds.h"

namespace lumivane {

struct CapiModule : BasicLibraryModule<CapiBinding> {
    explicit CapiModule(const LibraryLoader& loader = platformLoader());
};

// The CAPI method table: GetDllVersion to getErrorMsg, then GetCapiErrorCode to CheckPfxFile.
// The other common methods are the session frame's.
std::span<const MethodRow> capiMethods();

const ModuleKind& capiModuleKind();

}  // namespace lumivane
