// The loader runs a private copy of a component library: a file written over in place under a
// loaded library leaves the running code alone, the loads of one path and the same bytes share
// one instance (and so its state), each checked copy is an instance of its own that goes when
// its last load ends, and a failure still names the file, not the copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/library.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using ErrorCodeExport = int32_t (*)();

TEST(LibraryCopy, AFileWrittenOverInPlaceLeavesTheLoadedLibraryRunning) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/VESKPkcs11ATL.dll";
    fs::copy_file(std::string(LUMIVANE_FIXTURE_DIR) + "/VESKPkcs11ATL.dll", path);
    std::string error;
    const Library first = Library::open(path, error);
    ASSERT_TRUE(first.loaded()) << error;
    const Library second = Library::open(path, error);
    ASSERT_TRUE(second.loaded()) << error;
    EXPECT_EQ(first.symbol("GetErrorCode"), second.symbol("GetErrorCode")) << "one instance per path";

    // As cp writes: the same file, new bytes, then cut short.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(100000, '\x90');
    fs::resize_file(path, 0);
    const auto call = reinterpret_cast<ErrorCodeExport>(first.symbol("GetErrorCode"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call(), 0);
    EXPECT_NE(second.symbol("Login"), nullptr);
}

// A checked copy is loaded as it was read, whatever the file has become since; a load of the
// file as it is now gets the new bytes as a library of their own, and loads of the same bytes
// share one instance.
TEST(LibraryCopy, ACheckedCopyLoadsTheBytesThatWereRead) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/VESKCapiATL.dll";
    fs::copy_file(std::string(LUMIVANE_FIXTURE_DIR) + "/VESKCapiATL.dll", path);
    std::string error;
    const SealedCopyPtr checked = SealedCopy::read(path, error);
    ASSERT_TRUE(checked) << error;
    // The variant without the omissible exports, GetErrorCode among them.
    fs::copy_file(std::string(LUMIVANE_MISSING_FIXTURE_DIR) + "/VESKCapiATL.dll", path,
                  fs::copy_options::overwrite_existing);

    const Library genuine = Library::open(checked, error);
    ASSERT_TRUE(genuine.loaded()) << error;
    EXPECT_NE(genuine.symbol("GetErrorCode"), nullptr);
    const Library current = Library::open(path, error);
    ASSERT_TRUE(current.loaded()) << error;
    EXPECT_EQ(current.symbol("GetErrorCode"), nullptr);
    EXPECT_NE(genuine.symbol("GetErrorCode"), nullptr) << "the first library keeps running";
    EXPECT_NE(current.symbol("GetPortEx"), genuine.symbol("GetPortEx"));

    const Library again = Library::open(checked, error);
    ASSERT_TRUE(again.loaded()) << error;
    EXPECT_EQ(again.symbol("GetPortEx"), genuine.symbol("GetPortEx")) << "the same bytes, one instance";
}

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("memfd:component:" + path) != std::string::npos) return true;
    return false;
}

// What a session loads: two copies read from one file are two instances (their own static
// state), and neither stays in memory once released.
TEST(LibraryCopy, EachCheckedCopyIsAnInstanceOfItsOwn) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/VESKCARD.dll";
    fs::copy_file(std::string(LUMIVANE_FIXTURE_DIR) + "/VESKCARD.dll", path);
    std::string error;
    {
        const SealedCopyPtr one = SealedCopy::read(path, error);
        const SealedCopyPtr two = SealedCopy::read(path, error);
        ASSERT_TRUE(one && two) << error;
        const Library first = Library::open(one, error);
        const Library second = Library::open(two, error);
        const Library byPath = Library::open(path, error);
        ASSERT_TRUE(first.loaded() && second.loaded() && byPath.loaded()) << error;
        EXPECT_NE(first.symbol("GetErrorCode"), second.symbol("GetErrorCode"));
        EXPECT_NE(first.symbol("GetErrorCode"), byPath.symbol("GetErrorCode"));
        EXPECT_TRUE(mapped(path));
    }
    EXPECT_FALSE(mapped(path)) << "a released copy is unloaded";
    for (int i = 0; i < 20; ++i) {
        const SealedCopyPtr copy = SealedCopy::read(path, error);
        ASSERT_TRUE(copy) << error;
        ASSERT_TRUE(Library::open(copy, error).loaded()) << error;
    }
    EXPECT_FALSE(mapped(path)) << "copies do not pile up";
}

// The blocks every copy of our code shares: one per name, made once, refused for another size.
TEST(ProcessSlot, OneBlockPerNameMadeOnce) {
    struct Counter {
        int value = 7;
    };
    Counter& first = processShared<Counter>("lumivane.test.counter.1");
    EXPECT_EQ(first.value, 7);
    first.value = 8;
    EXPECT_EQ(&processShared<Counter>("lumivane.test.counter.1"), &first);
    EXPECT_EQ(processShared<Counter>("lumivane.test.counter.1").value, 8);
    EXPECT_EQ(processSlot("lumivane.test.counter.1", sizeof(Counter) + 8, [](void*) {}), nullptr);
    EXPECT_EQ(lumivane_process_slot("lumivane.test.counter.1", sizeof(Counter), [](void*) {}), &first)
        << "the program's exported table is the one processSlot uses";
}

TEST(LibraryCopy, FailuresNameTheFile) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/VESKCARD.dll";
    std::ofstream(path) << "not a library";
    std::string error;
    EXPECT_FALSE(Library::open(path, error).loaded());
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find("/proc/"), std::string::npos) << error;

    fs::create_directory(folder.path() + "/VESKATM.dll");
    EXPECT_FALSE(Library::open(folder.path() + "/VESKATM.dll", error).loaded());
    EXPECT_EQ(error, folder.path() + "/VESKATM.dll: not a regular file");
}

TEST(SystemLibraryPath, IsTheFileTheLoaderTookOrElseTheName) {
    const std::string libc = systemLibraryPath("libc.so.6", "printf");
    EXPECT_EQ(libc.front(), '/') << libc;
    EXPECT_EQ(fs::path(libc).filename(), "libc.so.6") << libc;
    EXPECT_TRUE(fs::exists(libc)) << libc;

    const struct {
        const char* name;
        const char* symbol;
    } unresolved[] = {
        {"liblumivane-none.so", "printf"},
        {"libc.so.6", "lumivane_no_such_symbol"},
    };
    for (const auto& row : unresolved) EXPECT_EQ(systemLibraryPath(row.name, row.symbol), row.name) << row.name;
}

}  // namespace
}  // namespace lumivane
