/*
 * Finds and loads a component library and turns export names into entry points.
 * ComponentBinding::load asks its LibraryLoader for the library and keeps it, and resolve looks
 * names up in what was kept, so load has to succeed before an export can be called. PlatformLoader
 * is the default loader and wraps the opened Library in a PlatformLibrary.
 */
#include "components/binding.h"

#include <utility>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

class PlatformLibrary final : public LoadedLibrary {
public:
    explicit PlatformLibrary(Library library) : library_(std::move(library)) {}
    void* symbol(const char* name) const override { return library_.symbol(name); }

private:
    Library library_;
};

class PlatformLoader final : public LibraryLoader {
public:
    bool exists(const std::string& path) const override { return fileExists(path); }
    std::unique_ptr<LoadedLibrary> open(const std::string& path, const SealedCopyPtr& checked,
                                        std::string& error) const override {
        Library library = checked ? Library::open(checked, error) : Library::open(path, error);
        if (!library.loaded()) return nullptr;
        return std::make_unique<PlatformLibrary>(std::move(library));
    }
};

}  // namespace

const LibraryLoader& platformLoader() {
    // Static because ComponentBinding keeps only the loader's address.
    static const PlatformLoader loader;
    return loader;
}

std::string decoratedName(std::string_view name, int byteCount) {
    // "Hash" with 8 bytes becomes "_Hash@8".
    return "_" + std::string(name) + "@" + std::to_string(byteCount);
}

ComponentBinding::ComponentBinding(const LibraryLoader& loader)
    : loader_(&loader) {}

int32_t ComponentBinding::load(const std::string& folder, std::string_view file, std::string& error,
                               const SealedCopyPtr& checked) {
    if (library_) return 1;
    libraryPath_ = joinPath(folder, file);
    // A checked copy is loaded from itself, so the file at the path need not exist any more.
    if (!checked && !loader_->exists(libraryPath_)) {
        error = libraryPath_ + ": no such file";
        return 0;
    }
    library_ = loader_->open(libraryPath_, checked, error);
    return library_ ? 1 : 0;
}

void* ComponentBinding::resolve(const char* name, int byteCount) const {
    // Without a library there is nothing to ask, so callers see the same null as for an unknown
    // name.
    if (!library_ || name == nullptr || *name == 0) return nullptr;
    if (void* entry = library_->symbol(name)) return entry;
    return library_->symbol(decoratedName(name, byteCount).c_str());
}

}  // namespace lumivane
