// The module object of a kind served by a component library, and the parts of the kinds' rows
// that every such kind shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/binding.h"
#include "components/method_rows.h"
#include "sessions/component_module.h"
#include "sessions/module_kinds.h"
#include "sessions/session_methods.h"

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

// A module made from nothing but its type (the row's `create`).
template <class Module>
std::unique_ptr<ComponentModule> createModule(const ModuleEnvironment&, const SessionOwner&) {
    return std::make_unique<Module>();
}

// The common methods of the certificate-store and token tables: the version names answer the
// product version, the error names the library's GetErrorCode and GetErrorMsg.
template <class Module>
std::vector<MethodRow> libraryCommonRows() {
    constexpr ForwardingRow<Module> forward;
    return {
        productVersionRow(u"GetDllVersion"),
        productVersionRow(u"GetDLLVersion"),
        forward(u"GetErrorCode", GetErrorCodeExport),
        forward(u"getErrorCode", GetErrorCodeExport),
        forward(u"GetErrorMsg", GetErrorMsgExport),
        forward(u"getErrorMsg", GetErrorMsgExport),
    };
}

}  // namespace lumivane
