#include "components/binding.h"

#include <utility>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

void* openLibrary(const std::string& path, const SealedCopyPtr& checked, std::string& error) {
    Library library = checked ? Library::open(checked, error) : Library::open(path, error);
    return library.loaded() ? new Library(std::move(library)) : nullptr;
}

void* librarySymbol(void* handle, const char* name) { return static_cast<Library*>(handle)->symbol(name); }

void closeLibrary(void* handle) { delete static_cast<Library*>(handle); }

}  // namespace

const LibraryLoader& platformLoader() {
    static const LibraryLoader loader{fileExists, openLibrary, librarySymbol, closeLibrary};
    return loader;
}

std::string decoratedName(std::string_view name, int byteCount) {
    return "_" + std::string(name) + "@" + std::to_string(byteCount);
}

ComponentBinding::ComponentBinding(const LibraryLoader& loader)
    : loader_(&loader), handle_(nullptr, Closer{&loader}) {}

int32_t ComponentBinding::load(const std::string& folder, std::string_view file, std::string& error,
                               const SealedCopyPtr& checked) {
    if (handle_) return 1;
    libraryPath_ = joinPath(folder, file);
    if (!checked && !loader_->exists(libraryPath_)) {
        error = libraryPath_ + ": no such file";
        return 0;
    }
    handle_.reset(loader_->open(libraryPath_, checked, error));
    return handle_ ? 1 : 0;
}

void* ComponentBinding::resolve(const char* name, int byteCount) const {
    if (!handle_ || name == nullptr || *name == 0) return nullptr;
    if (void* entry = loader_->symbol(handle_.get(), name)) return entry;
    return loader_->symbol(handle_.get(), decoratedName(name, byteCount).c_str());
}

}  // namespace lumivane
