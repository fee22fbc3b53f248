#include "components/binding.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/paths.h"

namespace lumivane {

int32_t ComponentBinding::load(const std::string& folder, std::string_view file, std::string& error) {
    if (library_.loaded()) return 1;
    libraryPath_ = joinPath(folder, file);
    if (!fileExists(libraryPath_)) {
        error = libraryPath_ + ": no such file";
        return 0;
    }
    library_ = Library::open(libraryPath_, error);
    return library_.loaded() ? 1 : 0;
}

void* ComponentBinding::findExport(const char* name, int byteCount) const {
    if (!library_.loaded()) return nullptr;
    if (void* entry = library_.symbol(name)) return entry;
    char decorated[50];
    std::snprintf(decorated, sizeof decorated, "_%s@%d", name, byteCount);
    return library_.symbol(decorated);
}

}  // namespace lumivane
