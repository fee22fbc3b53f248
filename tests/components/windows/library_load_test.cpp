// Component libraries loaded by the Windows loader: the fixture DLLs export only the decorated
// names ("_Name@bytes"), so every answer here went through the second lookup of the binding; a
// library without the omissible exports, files that are no library or a library of another
// processor, and a checked copy whose file changed before the load.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "components/binding.h"
#include "components/capi/capi_exports.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/sealed_copy.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

const std::string kFixtureDir = LUMIVANE_FIXTURE_DIR;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder of its own under the temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() : path_(fs::path(tempFolder()) / ("lumivane-test-" + std::to_string(counter++))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string path() const { return path_.generic_string(); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    static inline int counter = 0;
    fs::path path_;
};

// Sets a variable of the C runtime's environment, which the fixture libraries read, for the
// life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) { _putenv_s(name, value); }
    ~ScopedVariable() { _putenv_s(name_, ""); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

TEST(WindowsLibraryLoadTest, FixtureAnswersThroughDecoratedNamesOnly) {
    std::string error;
    const Library library = Library::open(kFixtureDir + "/VESKCapiATL.dll", error);
    ASSERT_TRUE(library.loaded()) << error;
    EXPECT_EQ(library.symbol("Hash"), nullptr);
    EXPECT_NE(library.symbol("_Hash@8"), nullptr);

    ComponentBinding binding;
    ASSERT_EQ(binding.load(kFixtureDir, "VESKCapiATL.dll", error), 1) << error;
    EXPECT_EQ(binding.call(capi_exports::Hash, u"abc", 5), u"Hash(\"abc\", 5)");
    const ScopedVariable result("LUMIVANE_FIXTURE_RESULT", "-12");
    EXPECT_EQ(binding.call(capi_exports::GetCertKeyUsage), -12);
}

// Exports with no, one, two and seven arguments (0 to 28 bytes) reach the library, arguments in order.
TEST(WindowsLibraryLoadTest, EveryArgumentCountFindsItsDecoratedName) {
    constexpr NumberExport<> GetPortEx{"GetPortEx"};
    constexpr NumberExport<kinds::Number> SetCommunityType{"SetCommunityType"};
    constexpr TextExport<kinds::Text, kinds::Number> Hash{"Hash"};
    constexpr TextExport<kinds::Text, kinds::Text, kinds::Text, kinds::Text, kinds::Text, kinds::Number,
                         kinds::Number>
        Wrong{"NoSuchExport"};
    ComponentBinding binding;
    std::string error;
    ASSERT_EQ(binding.load(kFixtureDir, "VESKCapiATL.dll", error), 1) << error;
    const ScopedVariable result("LUMIVANE_FIXTURE_RESULT", "7");
    EXPECT_EQ(binding.call(GetPortEx), 7);
    EXPECT_EQ(binding.call(SetCommunityType, 3), 7);
    EXPECT_EQ(binding.call(Hash, u"\u4e2d\u6587", -1), u"Hash(\"\u4e2d\u6587\", -1)");
    EXPECT_EQ(binding.call(Wrong, u"a", u"b", u"c", u"d", u"e", 1, 2), u"");
    // A name with the wrong byte count is another name.
    EXPECT_EQ(binding.resolve("Hash", 4), nullptr);
}

TEST(WindowsLibraryLoadTest, OmittedExportGivesTheFallback) {
    ComponentBinding binding;
    std::string error;
    ASSERT_EQ(binding.load(LUMIVANE_MISSING_FIXTURE_DIR, "VESKCapiATL.dll", error), 1) << error;
    EXPECT_EQ(binding.call(capi_exports::GetCertKeyUsage), -1);
    EXPECT_NE(binding.find(capi_exports::GetPortEx), nullptr);
}

TEST(WindowsLibraryLoadTest, LibraryPathOfAnExportIsTheFixture) {
    ComponentBinding binding;
    std::string error;
    ASSERT_EQ(binding.load(kFixtureDir, "VESKCARD.dll", error), 1) << error;
    void* entry = binding.resolve("ReadSN", 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(fs::equivalent(fs::path(libraryPathOf(entry)), fs::path(kFixtureDir) / "VESKCARD.dll"));
}

TEST(WindowsLibraryLoadTest, CheckedCopyLoadsOnlyWhileTheFileIsUnchanged) {
    TempFolder folder;
    const fs::path path = folder / "VESKCapiATL.dll";
    fs::copy_file(kFixtureDir + "/VESKCapiATL.dll", path);
    std::string error;
    const SealedCopyPtr copy = SealedCopy::read(path.generic_string(), error);
    ASSERT_TRUE(copy) << error;
    {
        ComponentBinding binding;
        EXPECT_EQ(binding.load(folder.path(), "VESKCapiATL.dll", error, copy), 1) << error;
    }
    // The library is unloaded: its file may be written over again.
    std::string changed = readText(path);
    changed[changed.size() - 1] ^= 1;
    writeText(path, changed);
    ComponentBinding binding;
    error.clear();
    EXPECT_EQ(binding.load(folder.path(), "VESKCapiATL.dll", error, copy), 0);
    EXPECT_NE(error.find("changed after it was checked"), std::string::npos) << error;
}

struct BadFileCase {
    const char* what;
    std::string (*content)();  // null: no file at all
};

std::string plainText() { return "this is not a library\n"; }

// The fixture with the machine field of its PE header set to another processor (ARM64).
std::string otherProcessor() {
    std::string bytes = readText(kFixtureDir + "/VESKCapiATL.dll");
    const auto peHeader = static_cast<size_t>(static_cast<unsigned char>(bytes.at(0x3c))) |
                          static_cast<size_t>(static_cast<unsigned char>(bytes.at(0x3d))) << 8;
    bytes.at(peHeader + 4) = static_cast<char>(0x64);
    bytes.at(peHeader + 5) = static_cast<char>(0xAA);
    return bytes;
}

class WindowsBadLibraryTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(WindowsBadLibraryTest, DoesNotLoadAndSaysWhy) {
    TempFolder folder;
    if (GetParam().content) writeText(folder / "VESKCapiATL.dll", GetParam().content());
    ComponentBinding binding;
    std::string error;
    EXPECT_EQ(binding.load(folder.path(), "VESKCapiATL.dll", error), 0);
    EXPECT_FALSE(binding.loaded());
    EXPECT_NE(error.find(folder.path() + "/VESKCapiATL.dll: "), std::string::npos) << error;
    EXPECT_EQ(binding.call(capi_exports::GetCertKeyUsage), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsBadLibraryTest,
                         ::testing::Values(BadFileCase{"missing", nullptr}, BadFileCase{"not_a_library", plainText},
                                           BadFileCase{"other_processor", otherProcessor}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace lumivane
