#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

namespace lumivane {
namespace {

// A memory file that the loader has been given, and how many open libraries use it. The loader
// knows a library by the name it was given (/proc/self/fd/N) and by the file's identity: a
// memory file loaded again is the same library, and a name stays the library's while the loader
// keeps it. So a descriptor that named a library stays open until the loader has let the library
// go (one with unique symbols would never be unloaded: ours have none), and is never reused for
// another file meanwhile.
struct LoadedFile {
    std::string path;  // the file it was copied from
    int fd = -1;       // our own descriptor of the memory file; its number names the library
    bool byPath = false;  // loaded by path, shared by every load of that path and those bytes
    int users = 0;
    Sha256Digest digest{};  // of the bytes, as the copy was hashed when it was read
};

// One table for the process (the agent and every component copy that loads a library by path,
// such as a PKCS#11 module), so loads of one path share one library whoever asks. Plain values
// only (processSlot).
struct LoadedFiles {
    std::mutex mutex;
    std::list<LoadedFile> files;
};

LoadedFiles& loadedFiles() { return processShared<LoadedFiles>("lumivane.platform.loaded-files.1"); }

std::string loadedName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the loader still has a library by this name. Read from the loader's list of objects
// (dl_iterate_phdr), not with dlopen: the table's lock is taken inside a library's destructors,
// which run under the loader's own lock, so no loader call that takes that lock runs under ours.
bool stillLoaded(int fd) {
    std::string name = loadedName(fd);
    return ::dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void* wanted) {
                   return info->dlpi_name && *static_cast<std::string*>(wanted) == info->dlpi_name ? 1 : 0;
               },
               &name) != 0;
}

bool sameFile(int a, int b) {
    struct stat first{}, second{};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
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

// Closes the descriptor once no library uses it and the loader has let it go.
void forgetIfUnused(std::list<LoadedFile>& files, std::list<LoadedFile>::iterator it) {
    if (it->users > 0 || stillLoaded(it->fd)) return;
    ::close(it->fd);
    files.erase(it);
}

// Loads the memory file `fd` of the table, which `lock` holds and which counts this load as a
// user already: the loader runs without the lock (a library's constructors and destructors may
// take it).
void* load(LoadedFiles& table, std::unique_lock<std::mutex>& lock, int fd, const std::string& path,
           std::string& error) {
    const std::string name = loadedName(fd);
    lock.unlock();
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string failure = handle ? std::string() : loaderError(name, path);
    lock.lock();
    if (!handle) {
        error = failure;
        auto& files = table.files;
        const auto it = std::find_if(files.begin(), files.end(), [&](const LoadedFile& f) { return f.fd == fd; });
        if (it != files.end()) {
            --it->users;
            forgetIfUnused(files, it);
        }
    }
    return handle;
}

std::list<LoadedFile>::iterator addFile(std::list<LoadedFile>& files, const SealedCopy& copy, bool byPath,
                                        std::string& error) {
    const int fd = ::fcntl(copy.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error = copy.path() + ": " + std::strerror(errno);
        return files.end();
    }
    return files.insert(files.end(), LoadedFile{copy.path(), fd, byPath, 0, copy.digest()});
}

}  // namespace


Library Library::open(const std::string& path, std::string& error) {
    const SealedCopyPtr copy = SealedCopy::read(path, error);
    if (!copy) return Library();
    LoadedFiles& table = loadedFiles();
    std::unique_lock lock(table.mutex);
    auto& files = table.files;
    auto it = std::find_if(files.begin(), files.end(), [&](const LoadedFile& loaded) {
        return loaded.byPath && loaded.path == path && loaded.digest == copy->digest();
    });
    if (it == files.end()) it = addFile(files, *copy, true, error);
    if (it == files.end()) return Library();
    ++it->users;
    const int fd = it->fd;
    void* handle = load(table, lock, fd, path, error);
    return handle ? Library(handle, nullptr, fd) : Library();
}

Library Library::open(const SealedCopyPtr& copy, std::string& error) {
    if (!copy) return Library();
    LoadedFiles& table = loadedFiles();
    std::unique_lock lock(table.mutex);
    auto& files = table.files;
    // Only this very memory file: another copy of the same bytes is a library of its own.
    auto it = std::find_if(files.begin(), files.end(), [&](const LoadedFile& loaded) {
        return !loaded.byPath && sameFile(loaded.fd, copy->descriptor());
    });
    if (it == files.end()) it = addFile(files, *copy, false, error);
    if (it == files.end()) return Library();
    ++it->users;
    const int fd = it->fd;
    void* handle = load(table, lock, fd, copy->path(), error);
    return handle ? Library(handle, copy, fd) : Library();
}

void Library::release() {
    if (!handle_) return;
    // The library's destructors run here, and may release libraries of their own.
    ::dlclose(std::exchange(handle_, nullptr));
    LoadedFiles& table = loadedFiles();
    std::lock_guard lock(table.mutex);
    copy_.reset();
    auto& files = table.files;
    const auto it = std::find_if(files.begin(), files.end(),
                                 [this](const LoadedFile& loaded) { return loaded.fd == loadedFd_; });
    loadedFd_ = -1;
    if (it != files.end()) {
        --it->users;
        forgetIfUnused(files, it);
    }
}

void* Library::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void* programModuleEntry(const std::string& path, const char* symbol, std::string& error) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = ::dlerror();
        error = text ? text : path + ": cannot be loaded";
        return nullptr;
    }
    void* entry = ::dlsym(handle, symbol);
    if (!entry) error = path + ": no " + symbol;
    return entry;  // the module stays loaded: its code runs until the process ends
}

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
