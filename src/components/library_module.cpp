/*
 * Loads a component library and fetches its error code and message through the module's binding.
 */
#include "components/library_module.h"

namespace lumivane {

int32_t loadLibraryModule(ComponentModule& module, const std::string& folder, std::string_view file,
                          std::string& error) {
    // The cast is unchecked, so module must really be a LibraryModule.
    auto& m = static_cast<LibraryModule&>(module);
    // Kept because the card method rows call their exports only when loaded is 1.
    m.loaded = m.binding.load(folder, file, error);
    return m.loaded;
}

int32_t libraryErrorCode(ComponentModule& module) {
    return static_cast<LibraryModule&>(module).binding.callNumber("GetErrorCode");
}

std::u16string libraryErrorMessage(ComponentModule& module) {
    return static_cast<LibraryModule&>(module).binding.callText("GetErrorMsg");
}

}  // namespace lumivane
