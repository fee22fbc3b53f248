// The CAPI module kind: the certificate-store component VESKCapiATL.dll behind module id 12.
#pragma once

#include <optional>

#include "components/capi/capi_binding.h"
#include "components/library_module.h"
#include "sessions/module_kinds.h"

namespace lumivane {

struct CapiModule : BasicLibraryModule<CapiBinding> {
    explicit CapiModule(const LibraryLoader& loader = platformLoader());
};

// The CAPI method table (GetCapiErrorCode to CheckPfxFile); nullopt for a name it does not
// have. The common methods are the session frame's.
std::optional<MethodAnswer> runCapiMethod(const CapiModule& module, const ComponentCommand& command);
bool hasCapiMethod(std::u16string_view name);

const ModuleKind& capiModuleKind();

}  // namespace lumivane
