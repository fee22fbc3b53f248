// An in-process stand-in for a component library behind the binding's loader seam: the test
// decides which names it exports and sees every name the binding asks for.
#pragma once

#include <map>
#include <memory>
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

    // The loader, serving the fake made last (one fake library at a time).
    static const LibraryLoader& loader() {
        static const Loader fake;
        return fake;
    }

private:
    // What the binding holds while the fake is loaded; its end counts as a close.
    class Handle final : public LoadedLibrary {
    public:
        explicit Handle(FakeLibrary& library) : library_(library) {}
        ~Handle() override { ++library_.closed; }
        void* symbol(const char* name) const override {
            library_.lookups.emplace_back(name);
            const auto it = library_.exports.find(name);
            return it == library_.exports.end() ? nullptr : it->second;
        }

    private:
        FakeLibrary& library_;
    };

    class Loader final : public LibraryLoader {
    public:
        bool exists(const std::string&) const override { return current()->fileThere; }
        std::unique_ptr<LoadedLibrary> open(const std::string& path, const SealedCopyPtr&,
                                            std::string& error) const override {
            current()->opened.push_back(path);
            if (current()->loadable) return std::make_unique<Handle>(*current());
            error = path + ": invalid ELF header";
            return nullptr;
        }
    };

    static FakeLibrary*& current() {
        static FakeLibrary* library = nullptr;
        return library;
    }
};

}  // namespace lumivane::test
