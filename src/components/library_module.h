// The module object of a kind served by a component library, and the parts of the kinds' rows
// that every such kind shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/binding.h"
#include "sessions/component_module.h"

namespace lumivane {

template <class Binding>
struct BasicLibraryModule : ComponentModule {
    BasicLibraryModule(std::u16string_view progId, int32_t moduleId, int32_t loaded,
                       const LibraryLoader& loader = platformLoader())
        : ComponentModule(progId, moduleId, loaded), binding(loader) {}

    Binding binding;
};

using LibraryModule = BasicLibraryModule<ComponentBinding>;

// The error exports that the certificate-store and token libraries share, name and size alike.
inline constexpr NumberExport<> GetErrorCodeExport{"GetErrorCode"};
inline constexpr TextExport<> GetErrorMsgExport{"GetErrorMsg"};

// Loads the module's library through its binding and sets `loaded` (the row's `load`).
template <class Module = LibraryModule>
int32_t loadLibraryModule(ComponentModule& module, const std::string& folder, std::string_view file,
                          const SealedCopyPtr& checked, std::string& error) {
    auto& m = static_cast<Module&>(module);
    m.loaded = m.binding.load(folder, file, error, checked);
    return m.loaded;
}

// The library's GetErrorCode and GetErrorMsg (the row's `errorCode` and `errorMessage`).
template <class Module = LibraryModule>
int32_t libraryErrorCode(ComponentModule& module) {
    return static_cast<Module&>(module).binding.call(GetErrorCodeExport);
}

template <class Module = LibraryModule>
std::u16string libraryErrorMessage(ComponentModule& module) {
    return static_cast<Module&>(module).binding.call(GetErrorMsgExport);
}

}  // namespace lumivane
