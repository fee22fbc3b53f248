#include "platform/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

namespace lumivane {
namespace {

// A sealed copy that the loader has been given, and how many open libraries use it. A library
// the loader keeps after its last close (one with unique symbols is never unloaded) is kept
// with its copy: a later load of the same bytes gets it back, as a load by path would, and its
// descriptor, part of its name to the loader, is never reused for another copy.
struct LoadedCopy {
    SealedCopyPtr copy;
    int users = 0;
};

std::string loadedName(const SealedCopy& copy) { return "/proc/self/fd/" + std::to_string(copy.descriptor()); }

bool stillLoaded(const SealedCopy& copy) {
    void* handle = ::dlopen(loadedName(copy).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

std::mutex& copiesMutex() {
    static std::mutex m;
    return m;
}

// Set once the list of copies has ended: a library that holds this code and is being unloaded
// may still release a Library from another static object's destructor.
bool copiesGone = false;

struct Copies : std::list<LoadedCopy> {
    ~Copies() { copiesGone = true; }
};

std::list<LoadedCopy>& copies() {
    static Copies c;
    return c;
}

// The loader names what it was given; give the path back its own name.
std::string loaderError(const std::string& loadedName, const std::string& path) {
    const char* text = ::dlerror();
    std::string error = text ? text : path + ": cannot be loaded";
    for (size_t at = error.find(loadedName); at != std::string::npos; at = error.find(loadedName, at + path.size())) {
        error.replace(at, loadedName.size(), path);
    }
    return error;
}

// Drops the copy once no library uses it and the loader has let it go.
void forgetIfUnused(std::list<LoadedCopy>::iterator it) {
    if (it->users == 0 && !stillLoaded(*it->copy)) copies().erase(it);
}

}  // namespace


Library Library::open(const std::string& path, std::string& error) {
    const SealedCopyPtr copy = SealedCopy::read(path, error);
    return copy ? open(copy, error) : Library();
}

Library Library::open(const SealedCopyPtr& copy, std::string& error) {
    if (!copy) return Library();
    std::lock_guard lock(copiesMutex());
    auto it = std::find_if(copies().begin(), copies().end(), [&](const LoadedCopy& loaded) {
        return loaded.copy == copy || (loaded.copy->path() == copy->path() && loaded.copy->bytes() == copy->bytes());
    });
    if (it == copies().end()) it = copies().insert(copies().end(), LoadedCopy{copy, 0});
    // The same memory file is the same object to the loader: later loads share it.
    const std::string name = loadedName(*it->copy);
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = loaderError(name, copy->path());
        forgetIfUnused(it);
        return Library();
    }
    ++it->users;
    return Library(handle, it->copy);
}

void Library::release() {
    if (!handle_) return;
    if (copiesGone) {
        // Its memory file stays open until the process ends; nothing else can be done safely.
        ::dlclose(std::exchange(handle_, nullptr));
        return;
    }
    std::lock_guard lock(copiesMutex());
    ::dlclose(std::exchange(handle_, nullptr));
    const auto it = std::find_if(copies().begin(), copies().end(),
                                 [this](const LoadedCopy& loaded) { return loaded.copy == copy_; });
    copy_.reset();
    if (it != copies().end()) {
        --it->users;
        forgetIfUnused(it);
    }
}

void* Library::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

std::string libraryPathOf(const void* address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    std::string name = info.dli_fname;
    if (name.rfind("/proc/self/fd/", 0) != 0) return name;
    // A private copy: its memory file is named after the path it was copied from.
    char target[512];
    const ssize_t n = ::readlink(name.c_str(), target, sizeof target - 1);
    if (n <= 0) return name;
    std::string link(target, static_cast<size_t>(n));
    const std::string prefix = "/memfd:" + std::string(kSealedCopyNamePrefix);
    const std::string deleted = " (deleted)";
    if (link.rfind(prefix, 0) != 0) return name;
    link.erase(0, prefix.size());
    if (link.size() >= deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0)
        link.erase(link.size() - deleted.size());
    return link;
}

std::string systemLibraryPath(const std::string& name, const char* symbol) {
    // Kept loaded (RTLD_NODELETE): the library and what it pulls in, such as NSPR, may keep
    // process-wide state that does not survive being unloaded and loaded again, so the dlclose
    // below only drops this handle and a later load of the file finds the same copy.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return name;
    std::string path = name;
    Dl_info info{};
    if (void* entry = ::dlsym(handle, symbol); entry && ::dladdr(entry, &info) && info.dli_fname)
        path = info.dli_fname;
    ::dlclose(handle);
    return path;
}

}  // namespace lumivane
