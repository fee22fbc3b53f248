// The Windows programs' manifest and version resource, read back from the built files through
// the system's own readers (the resource loader and version.dll), as Windows and Explorer read them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "app/settings.h"

namespace lumivane {
namespace {

// Checks the manifest and the version resource embedded in the three built programs. Each program
// is a row with its path and the strings it should carry; `manifestsOf` and `versionOf` read the
// file and return plain copies for the tests to compare. Both readers return an empty or partly
// filled result on failure instead of reporting it, so the tests' own expectations catch a file
// that cannot be read. The expected version number comes from the settings' default, which ties
// the resources to that one value.
struct Program {
    const char* path;
    const wchar_t* description;
    const wchar_t* fileName;
};

// The paths come from macros set by the build. The last column is compared with the
// OriginalFilename string and not with the path, so the first two programs can share a name.
const Program kPrograms[] = {
    {LUMIVANE_AGENT_EXE, L"Lumivane agent", L"lumivane45.exe"},
    {LUMIVANE_DESKTOP_EXE, L"Lumivane agent", L"lumivane45.exe"},
    {LUMIVANE_ADMIN_EXE, L"Lumivane agent set-up tool", L"lumivane-admin.exe"},
};

// RT_MANIFEST, as a wide resource type.
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

// Leaves the conversion to the path class; it serves for file paths and for the version text
// alike.
std::wstring wide(const std::string& text) { return std::filesystem::path(text).wstring(); }

// unique_ptr calls this only for a non-null handle, so a failed load needs no special case.
struct FreeModule {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeModule>;

// The names of the file's manifest resources, and the text of the first.
struct Manifests {
    // Integer resource ids; a resource with a string name is entered as all ones, which no integer
    // id can equal.
    std::vector<ULONG_PTR> ids;
    // The raw bytes of the resource with id 1; empty when it is absent or cannot be loaded.
    std::string text;
};

// The enumeration calls this once per resource and passes the vector's address through as an
// integer. A string name is not kept, because its pointer belongs to the enumeration.
BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR into) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(into)->push_back(
        IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : ~ULONG_PTR{0});
    // TRUE asks for the next resource; FALSE would end the enumeration and hide a second manifest.
    return TRUE;
}

Manifests manifestsOf(const std::string& path) {
    Manifests found;
    // Maps the file as data only: none of its code runs and its imports are not loaded.
    const UniqueModule module(
        LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!module) return found;
    EnumResourceNamesW(module.get(), kManifestType, collectName, reinterpret_cast<LONG_PTR>(&found.ids));
    // Id 1 is where Windows looks for the manifest of a program when it starts the process.
    const HRSRC resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), kManifestType);
    if (resource == nullptr) return found;
    const HGLOBAL loaded = LoadResource(module.get(), resource);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    // The locked pointer leads into the mapped module, so the text is copied before `module`
    // unmaps it on return. The length comes from the resource, which need not end with a null.
    if (bytes != nullptr) found.text.assign(bytes, SizeofResource(module.get(), resource));
    return found;
}

// The file's fixed version and its English strings.
struct Version {
    // True only when the fixed block was read and its signature matched. Check it before using the
    // other members.
    bool found = false;
    // Each holds two 16-bit parts of a version: the Ms values the first two numbers, the Ls values
    // the last two.
    DWORD fileMs = 0, fileLs = 0, productMs = 0, productLs = 0;
    // The whole version resource; lookups return pointers into it, so it must stay as long as they
    // are used.
    std::vector<unsigned char> block;
    std::wstring text(const wchar_t* name) const {
        void* value = nullptr;
        UINT size = 0;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        // A missing string gives a visible placeholder, so the comparison fails with a readable
        // message. Ruling out size 0 also keeps `size - 1` below from wrapping round.
        if (!VerQueryValueW(block.data(), query.c_str(), &value, &size) || size == 0) return L"(none)";
        // The size counts characters with the closing null: a text of 8 letters is reported as 9,
        // and 8 are copied.
        return std::wstring(static_cast<const wchar_t*>(value), size - 1);
    }
};

Version versionOf(const std::string& path) {
    Version version;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide(path).c_str(), &ignored);
    // Size 0 means that there is no readable version resource; `found` stays false.
    if (size == 0) return version;
    version.block.resize(size);
    if (!GetFileVersionInfoW(wide(path).c_str(), 0, size, version.block.data())) return version;
    void* fixed = nullptr;
    UINT fixedSize = 0;
    // The query for the root block gives the fixed part; its size is checked before the cast reads
    // any member.
    if (!VerQueryValueW(version.block.data(), L"\\", &fixed, &fixedSize) || fixedSize < sizeof(VS_FIXEDFILEINFO))
        return version;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    version.found = info->dwSignature == 0xFEEF04BD;
    version.fileMs = info->dwFileVersionMS;
    version.fileLs = info->dwFileVersionLS;
    version.productMs = info->dwProductVersionMS;
    version.productLs = info->dwProductVersionLS;
    return version;
}

// The settings' default product version, as a fresh setting.ini gets it.
std::string defaultProductVersion() {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("lumivane-resources-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    CSettingFile settings;
    settings.load({(folder / "setting.ini").string(), std::string(64, '0'), ""});
    // The folder can go before the return, as the version is read from the settings object in
    // memory.
    std::filesystem::remove_all(folder);
    return settings.productVersion;
}

TEST(ProgramResources, OneManifestWithTheProgramsSettings) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.path);
        const Manifests manifests = manifestsOf(program.path);
        // Only ours: the toolchain's default manifest gave way to it.
        EXPECT_EQ(manifests.ids, std::vector<ULONG_PTR>{1});
        const std::string& text = manifests.text;
        // These are plain substring searches, so spacing and the order of attributes in the
        // manifest count as well.
        for (const char* part : {
                 "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                 "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                 "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>",
                 "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>",
                 "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
                 "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
                 "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
                 "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
             }) {
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        }
    }
}

TEST(ProgramResources, VersionIsTheSettingsDefault) {
    const std::string expected = defaultProductVersion();
    unsigned a = 0, b = 0, c = 0, d = 0;
    // All four numbers must be there, or the packed values below would be built from the zeros set
    // above.
    ASSERT_EQ(std::sscanf(expected.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << expected;
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.path);
        const Version version = versionOf(program.path);
        ASSERT_TRUE(version.found);
        EXPECT_EQ(version.fileMs, (a << 16) | b);
        EXPECT_EQ(version.fileLs, (c << 16) | d);
        EXPECT_EQ(version.productMs, version.fileMs);
        EXPECT_EQ(version.productLs, version.fileLs);
        EXPECT_EQ(version.text(L"ProductName"), L"Lumivane agent");
        EXPECT_EQ(version.text(L"CompanyName"), L"Corvelle");
        EXPECT_EQ(version.text(L"FileDescription"), program.description);
        EXPECT_EQ(version.text(L"OriginalFilename"), program.fileName);
        // The text must match in full, so it also catches anything after the fourth number, which
        // the scan above would pass over.
        EXPECT_EQ(version.text(L"FileVersion"), wide(expected));
        EXPECT_EQ(version.text(L"ProductVersion"), wide(expected));
    }
}

}  // namespace
}  // namespace lumivane
