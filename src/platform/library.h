// Loading of component libraries: the only place that calls dlopen, dlsym and dlclose.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "platform/sealed_copy.h"

// The agent's process-wide blocks (processSlot): exported by every program that links this layer,
// so that the component libraries it loads find the same blocks.
#ifdef _WIN32
#define LUMIVANE_PROCESS_SLOT_EXPORT __declspec(dllexport)
#else
#define LUMIVANE_PROCESS_SLOT_EXPORT __attribute__((visibility("default")))
#endif
extern "C" LUMIVANE_PROCESS_SLOT_EXPORT void* lumivane_process_slot(const char* name, size_t size,
                                                                    void (*construct)(void* block));

namespace lumivane {

class Library {
public:
    Library() = default;
    ~Library() { release(); }
    Library(Library&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          copy_(std::move(other.copy_)),
          loadedFd_(std::exchange(other.loadedFd_, -1)) {}
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            copy_ = std::move(other.copy_);
            loadedFd_ = std::exchange(other.loadedFd_, -1);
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
    // session, or take its pages away. Loads of one path (with the same bytes) share one loaded
    // library while any is open, in the whole process: the agent and every component library
    // that loads one (a PKCS#11 module) get the same instance.
    static Library open(const std::string& path, std::string& error);
    // Loads exactly the bytes of `copy` (one that has been checked) as a library of its own: its
    // static state belongs to this copy alone (a component session's state). Only loads of this
    // very copy share it; a second copy of the same file is a second instance. On Windows, where
    // the loader knows a library by its path, loads of one path share one module (docs/windows.md).
    static Library open(const SealedCopyPtr& copy, std::string& error);

    bool loaded() const { return handle_ != nullptr; }
    // The entry point of an exported name, or null.
    void* symbol(const char* name) const;

private:
    Library(void* handle, SealedCopyPtr copy, int loadedFd = -1)
        : handle_(handle), copy_(std::move(copy)), loadedFd_(loadedFd) {}
    void release();

    void* handle_ = nullptr;
    SealedCopyPtr copy_;  // the bytes that are loaded (where the platform keeps them this way)
    int loadedFd_ = -1;   // Linux: the memory file whose name the loader knows the library by
};

// A block of plain data that every copy of our code in the process shares: the agent and each
// loaded component library (each session's copy of one). The agent exports
// `lumivane_process_slot`; a copy reaches it through the loader, and without it (a library loaded
// by another program) gets a block of its own copy. `name` names the block and its layout (put a
// version in it); the first caller constructs it with `construct`, called once, at once; a block
// is never destroyed. The block must hold only plain values and locks: never an address of code
// or of static data of one copy, since a copy may be unloaded while the others live. Null when a
// block of that name has another size.
void* processSlot(const char* name, size_t size, void (*construct)(void* block));

template <class T>
T& processShared(const char* name) {
    void* block = processSlot(name, sizeof(T), [](void* at) { new (at) T(); });
    if (!block) {
        // A block of this name with another layout: this copy keeps its own.
        static T own;
        return own;
    }
    return *static_cast<T*>(block);
}

// The entry point `symbol` of a part of the program itself at `path` (a module built beside the
// agent, such as its desktop shell), loaded as the loader finds it and kept for the life of the
// process; null with the loader's own text in `error`. Never for component files: those are
// checked and loaded through Library::open.
void* programModuleEntry(const std::string& path, const char* symbol, std::string& error);

// The full path of the loaded library (or program) whose code holds `address`, found with
// dladdr; for a library loaded by Library::open, the path it was copied from. Empty when the
// address is in no loaded file. A component library uses it to find the files beside it.
std::string libraryPathOf(const void* address);

// The full path of the system library `name` (a file name such as "libfoo.so") as the dynamic
// loader finds it, read from where its exported `symbol` lives; `name` itself when the library
// cannot be loaded or lacks the symbol. The library stays loaded for the life of the process.
std::string systemLibraryPath(const std::string& name, const char* symbol);

}  // namespace lumivane
