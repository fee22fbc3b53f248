// Loading of component libraries: the only place that calls dlopen, dlsym and dlclose.
#pragma once

#include <string>
#include <utility>

#include "platform/sealed_copy.h"

namespace lumivane {

class Library {
public:
    Library() = default;
    ~Library() { release(); }
    Library(Library&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), copy_(std::move(other.copy_)) {}
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            copy_ = std::move(other.copy_);
        }
        return *this;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads the library at the full path (resolving all symbols now). On failure the result is
    // not loaded and `error` holds the loader's own text, which names the path.
    //
    // The loader runs a private, sealed copy of the file: a library file written over in place
    // (as cp does) while a session uses it would otherwise change the running code under that
    // session, or take its pages away. Loads of one path share one copy while any is open.
    static Library open(const std::string& path, std::string& error);
    // Loads exactly the bytes of `copy` (one that has been checked). A copy with the same path
    // and bytes as one already loaded shares that library, as loads of one path do.
    static Library open(const SealedCopyPtr& copy, std::string& error);

    bool loaded() const { return handle_ != nullptr; }
    // The entry point of an exported name, or null.
    void* symbol(const char* name) const;

private:
    Library(void* handle, SealedCopyPtr copy) : handle_(handle), copy_(std::move(copy)) {}
    void release();

    void* handle_ = nullptr;
    SealedCopyPtr copy_;  // the bytes that are loaded
};

// The full path of the loaded library (or program) whose code holds `address`, found with
// dladdr; for a library loaded by Library::open, the path it was copied from. Empty when the
// address is in no loaded file. A component library uses it to find the files beside it.
std::string libraryPathOf(const void* address);

// The full path of the system library `name` (a file name such as "libfoo.so") as the dynamic
// loader finds it, read from where its exported `symbol` lives; `name` itself when the library
// cannot be loaded or lacks the symbol. The library stays loaded for the life of the process.
std::string systemLibraryPath(const std::string& name, const char* symbol);

}  // namespace lumivane
