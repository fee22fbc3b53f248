// A component library loaded from the program folder, and calls of its exports by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/library.h"

namespace lumivane {

class ComponentBinding {
public:
    // Loads `file` from `folder` once; 1 when a library is loaded afterwards. A missing file is
    // not handed to the loader. `error` receives the loader's text on failure.
    int32_t load(const std::string& folder, std::string_view file, std::string& error);

    bool loaded() const { return library_.loaded(); }
    const std::string& libraryPath() const { return libraryPath_; }

    // The export's entry point: the plain name first, then the decorated name "_NAME@BYTES".
    // Nothing is cached: every call looks the export up again.
    void* findExport(const char* name, int byteCount) const;

    // Calls a number export; `fallback` when the library or the export is missing.
    template <typename... Args>
    int32_t callNumber(const char* name, Args... args) const {
        using Fn = int32_t (*)(Args...);
        const auto fn = reinterpret_cast<Fn>(findExport(name, 4 * static_cast<int>(sizeof...(Args))));
        return fn ? fn(args...) : -1;
    }

    // Calls a text export and copies its text at once; empty when missing or null.
    template <typename... Args>
    std::u16string callText(const char* name, Args... args) const {
        using Fn = const char16_t* (*)(Args...);
        const auto fn = reinterpret_cast<Fn>(findExport(name, 4 * static_cast<int>(sizeof...(Args))));
        const char16_t* text = fn ? fn(args...) : nullptr;
        return text ? std::u16string(text) : std::u16string();
    }

private:
    std::string libraryPath_;
    Library library_;
};

}  // namespace lumivane
