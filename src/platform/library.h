// Loading of component libraries: the only place that calls dlopen, dlsym and dlclose.
#pragma once

#include <string>

namespace lumivane {

class Library {
public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads the library at the full path (resolving all symbols now). On failure the result is
    // not loaded and `error` holds the loader's own text, which names the path.
    static Library open(const std::string& path, std::string& error);

    bool loaded() const { return handle_ != nullptr; }
    // The entry point of an exported name, or null.
    void* symbol(const char* name) const;

private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace lumivane
