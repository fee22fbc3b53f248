// Calls into a component library by export name.
//
// An export is declared once, like a row of the library's export list:
//     inline constexpr TextExport<Text, Number> Hash{"Hash"};
// and called through the binding: binding.call(Hash, text, 5). The argument and result
// kinds come from the declaration, the decorated byte count from the number of arguments.
// Every call looks the export up again, first by its plain name and then by the stdcall
// decoration "_Name@bytes"; nothing is cached, so a library is only ever asked for what the
// current request needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "components/calling_convention.h"
#include "platform/sealed_copy.h"

namespace lumivane {

// Argument and result kinds at the library boundary.
namespace kinds {
using Text = const char16_t*;     // NUL-terminated UTF-16, owned by the caller for the call
using Number = int32_t;
using NumberPointer = int32_t*;   // an out-value, or an array where a list says so
using Bytes = const char*;        // NUL-terminated narrow bytes
}  // namespace kinds

template <class Signature>
struct Export;

template <class Result, class... Args>
struct Export<Result(Args...)> {
    static_assert(std::is_same_v<Result, kinds::Number> || std::is_same_v<Result, kinds::Text>,
                  "an export answers a number or a text");
    using Pointer = Result(LUMIVANE_COMPONENT_CALL*)(Args...);
    // Every argument is one 32-bit stack slot of the stdcall convention.
    static constexpr int byteCount = 4 * static_cast<int>(sizeof...(Args));

    const char* name;
};

template <class... Args>
using NumberExport = Export<kinds::Number(Args...)>;
template <class... Args>
using TextExport = Export<kinds::Text(Args...)>;

// What a caller receives for a result kind: the number, or the library's text copied at once.
template <class Result>
using Answer = std::conditional_t<std::is_same_v<Result, kinds::Text>, std::u16string, int32_t>;

// A library loaded for a binding; unloaded when the object goes.
class LoadedLibrary {
public:
    virtual ~LoadedLibrary() = default;
    // The entry point of an exported name, or null.
    virtual void* symbol(const char* name) const = 0;
};

// How a binding finds and loads library files. Tests substitute an in-process fake library.
class LibraryLoader {
public:
    virtual ~LibraryLoader() = default;
    virtual bool exists(const std::string& path) const = 0;
    // The loaded library, or null with the loader's own error text. With a checked copy of the
    // file, that copy is what is loaded; without, the loader reads the file at `path` itself.
    virtual std::unique_ptr<LoadedLibrary> open(const std::string& path, const SealedCopyPtr& checked,
                                                std::string& error) const = 0;
};

// dlopen, dlsym and dlclose through platform/library.h.
const LibraryLoader& platformLoader();

// "_%s@%d": the name a stdcall export carries in a library built without a .def file.
std::string decoratedName(std::string_view name, int byteCount);

class ComponentBinding {
public:
    explicit ComponentBinding(const LibraryLoader& loader = platformLoader());
    ComponentBinding(const ComponentBinding&) = delete;
    ComponentBinding& operator=(const ComponentBinding&) = delete;

    // Loads `file` from `folder` once; 1 when a library is loaded afterwards, else 0. A file that
    // is not there is not handed to the loader. `checked`, when given, is the copy of the file
    // that the component check read and vouched for: it is loaded instead of the file, which may
    // have changed since. On failure `error` gets the loader's own text, which names the path.
    int32_t load(const std::string& folder, std::string_view file, std::string& error,
                 const SealedCopyPtr& checked = nullptr);

    bool loaded() const { return library_ != nullptr; }
    // Set by the first load attempt, also when it fails.
    const std::string& libraryPath() const { return libraryPath_; }

    // The entry point of an export: plain name first, then the decorated name; null when no
    // library is loaded or neither name is exported.
    void* resolve(const char* name, int byteCount) const;

    template <class Result, class... Args>
    typename Export<Result(Args...)>::Pointer find(const Export<Result(Args...)>& e) const {
        return reinterpret_cast<typename Export<Result(Args...)>::Pointer>(
            resolve(e.name, Export<Result(Args...)>::byteCount));
    }

    // Calls the export, or gives -1 / an empty text when it cannot be found.
    template <class Result, class... Args>
    Answer<Result> call(const Export<Result(Args...)>& e, std::type_identity_t<Args>... args) const {
        auto entry = find(e);
        if (!entry) return fallback<Result>();
        return take(entry(args...));
    }

    // The status variant of the card libraries: `status` is -1 until the export has been
    // found and 0 from just before the call on.
    template <class Result, class... Args>
    Answer<Result> callWithStatus(const Export<Result(Args...)>& e, int32_t& status,
                                  std::type_identity_t<Args>... args) const {
        status = -1;
        auto entry = find(e);
        if (!entry) return fallback<Result>();
        status = 0;
        return take(entry(args...));
    }

    // A library's text copied into our own; a null pointer gives an empty text. The library
    // keeps its string.
    static std::u16string take(kinds::Text text) { return text ? std::u16string(text) : std::u16string(); }
    static int32_t take(kinds::Number number) { return number; }

private:
    template <class Result>
    static Answer<Result> fallback() {
        if constexpr (std::is_same_v<Result, kinds::Text>) return {};
        else return -1;
    }

    const LibraryLoader* loader_;
    std::string libraryPath_;
    std::unique_ptr<LoadedLibrary> library_;
};

}  // namespace lumivane
