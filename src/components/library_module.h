#pragma once

#include "components/binding.h"
#include "sessions/component_module.h"

namespace lumivane {

// The module object of a kind served by a component library.
struct LibraryModule : ComponentModule {
    using ComponentModule::ComponentModule;
    ComponentBinding binding;
};

// Loads the module's library through its binding and sets `loaded`.
int32_t loadLibraryModule(ComponentModule& module, const std::string& folder, std::string_view file,
                          std::string& error);

// The library's GetErrorCode and GetErrorMsg, shared by the kinds that answer them.
int32_t libraryErrorCode(ComponentModule& module);
std::u16string libraryErrorMessage(ComponentModule& module);

}  // namespace lumivane
