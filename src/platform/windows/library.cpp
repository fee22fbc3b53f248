#include "platform/library.h"

#include <windows.h>

#include "platform/files.h"
#include "platform/windows/wide.h"

namespace lumivane {
namespace {

HMODULE moduleOf(void* handle) { return static_cast<HMODULE>(handle); }

std::string modulePath(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD chars = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (chars == 0) return {};
        if (chars < buffer.size()) return windows::narrow(std::wstring_view(buffer.data(), chars));
        buffer.resize(buffer.size() * 2);
    }
}

std::string loaderError(const std::string& path, DWORD code) { return path + ": " + windows::errorText(code); }

}  // namespace


void Library::release() {
    if (handle_) FreeLibrary(moduleOf(handle_));
    handle_ = nullptr;
    copy_.reset();
}

// LoadLibraryW with the full path. Windows maps a loaded library's file so that it cannot be
// written over while any process runs it, and loads of one path share one module.
Library Library::open(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryW(windows::nativePath(path).c_str());
    if (module == nullptr) {
        error = loaderError(path, GetLastError());
        return {};
    }
    return Library(module, nullptr);
}

// The checked copy's file is loaded, and the file as loaded (locked against writes from then
// on) must still hold the checked bytes; a library changed between the check and the load is
// unloaded again.
Library Library::open(const SealedCopyPtr& copy, std::string& error) {
    Library library = open(copy->path(), error);
    if (!library.loaded()) return library;
    const std::optional<std::string> now = readWholeFile(copy->path());
    if (!now || *now != copy->bytes()) {
        error = copy->path() + ": changed after it was checked";
        return {};
    }
    library.copy_ = copy;
    return library;
}

void* Library::symbol(const char* name) const {
    if (!handle_) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(moduleOf(handle_), name));
}

std::string libraryPathOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const wchar_t*>(address), &module))
        return {};
    return modulePath(module);
}

std::string systemLibraryPath(const std::string& name, const char* symbol) {
    HMODULE module = LoadLibraryW(windows::widen(name).c_str());
    if (module == nullptr || GetProcAddress(module, symbol) == nullptr) return name;
    const std::string path = modulePath(module);
    return path.empty() ? name : path;
}

}  // namespace lumivane
