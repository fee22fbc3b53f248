// An in-process stand-in for a component library behind the binding's loader seam: the test
// decides which names it exports and sees every name the binding asks for.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "components/binding.h"

namespace lumivane::test {

struct FakeLibrary {
    bool fileThere = true;
    bool loadable = true;
    std::map<std::string, void*> exports;
    std::vector<std::string> opened;
    std::vector<std::string> lookups;
    int closed = 0;

    FakeLibrary() { current() = this; }
    ~FakeLibrary() { current() = nullptr; }
    FakeLibrary(const FakeLibrary&) = delete;
    FakeLibrary& operator=(const FakeLibrary&) = delete;

    template <class Function>
    void exportAs(const std::string& name, Function* entry) {
        exports[name] = reinterpret_cast<void*>(entry);
    }

    // The loader functions, serving the fake made last (one fake library at a time).
    static const LibraryLoader& loader() {
        static const LibraryLoader fake{exists, open, symbol, close};
        return fake;
    }

private:
    static FakeLibrary*& current() {
        static FakeLibrary* library = nullptr;
        return library;
    }
    static bool exists(const std::string&) { return current()->fileThere; }
    static void* open(const std::string& path, const SealedCopyPtr&, std::string& error) {
        current()->opened.push_back(path);
        if (current()->loadable) return current();
        error = path + ": invalid ELF header";
        return nullptr;
    }
    static void* symbol(void* handle, const char* name) {
        auto* library = static_cast<FakeLibrary*>(handle);
        library->lookups.emplace_back(name);
        const auto it = library->exports.find(name);
        return it == library->exports.end() ? nullptr : it->second;
    }
    static void close(void* handle) { ++static_cast<FakeLibrary*>(handle)->closed; }
};

}  // namespace lumivane::test
