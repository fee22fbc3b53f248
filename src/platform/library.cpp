#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace lumivane {
namespace {

// The memory file that holds the copy of one path, and how many open libraries use it. A
// library the loader keeps after its last close (one with unique symbols is never unloaded) is
// kept with its file: a later load of the path gets it back, as a load by path would, and its
// descriptor, part of its name to the loader, is never reused for another copy.
struct PrivateCopy {
    int fd = -1;
    int users = 0;
};

std::string loadedName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool stillLoaded(int fd) {
    void* handle = ::dlopen(loadedName(fd).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

std::mutex& copiesMutex() {
    static std::mutex m;
    return m;
}

// Set once the map of copies has ended: a library that holds this code and is being unloaded
// may still release a Library from another static object's destructor.
bool copiesGone = false;

struct Copies : std::map<std::string, PrivateCopy> {
    ~Copies() { copiesGone = true; }
};

std::map<std::string, PrivateCopy>& copies() {
    static Copies c;
    return c;
}

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

// A memory file's name carries the path it copies, so a library can tell where it came from
// (libraryPathOf); the kernel keeps at most 249 bytes of a name, a longer path is left out.
constexpr std::string_view kCopyPrefix = "component:";
std::string copyName(const std::string& path) {
    return path.size() + kCopyPrefix.size() <= 249 ? std::string(kCopyPrefix) + path : std::string("component");
}

// The file's bytes in a sealed memory file; -1 with `error` set when it cannot be read.
int copyToMemory(const std::string& path, std::string& error) {
    // Never waits: a FIFO in place of a library must not hold up the load.
    const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) {
        error = systemError(path);
        return -1;
    }
    struct stat st{};
    UniqueFd out(::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)
                     ? ::memfd_create(copyName(path).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING)
                     : -1);
    if (!out.valid()) {
        error = S_ISREG(st.st_mode) ? systemError(path) : path + ": not a regular file";
        return -1;
    }
    for (off_t done = 0; done < st.st_size;) {
        const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(st.st_size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n == 0 ? path + ": file shrank while it was read" : systemError(path);
            return -1;
        }
        done += n;
    }
    ::fcntl(out.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return out.release();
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

}  // namespace

Library::~Library() { release(); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

Library Library::open(const std::string& path, std::string& error) {
    std::lock_guard lock(copiesMutex());
    PrivateCopy& copy = copies()[path];
    if (copy.fd < 0) copy.fd = copyToMemory(path, error);
    void* handle = nullptr;
    if (copy.fd >= 0) {
        // The same memory file is the same object to the loader: later loads share it.
        const std::string name = loadedName(copy.fd);
        handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) error = loaderError(name, path);
    }
    if (handle) {
        ++copy.users;
        return Library(handle, path);
    }
    if (copy.users == 0 && (copy.fd < 0 || !stillLoaded(copy.fd))) {
        if (copy.fd >= 0) ::close(copy.fd);
        copies().erase(path);
    }
    return Library();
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
    const auto it = copies().find(path_);
    if (it != copies().end() && --it->second.users == 0 && !stillLoaded(it->second.fd)) {
        ::close(it->second.fd);
        copies().erase(it);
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
    const std::string prefix = "/memfd:" + std::string(kCopyPrefix);
    const std::string deleted = " (deleted)";
    if (link.rfind(prefix, 0) != 0) return name;
    link.erase(0, prefix.size());
    if (link.size() >= deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0)
        link.erase(link.size() - deleted.size());
    return link;
}

}  // namespace lumivane
