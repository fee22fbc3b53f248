// The binding mechanism through the loader seam: load, lookup order and decorated names,
// nothing cached, fallbacks, text copies and the status variant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/binding.h"
#include "components/fake_library.h"

namespace lumivane {
namespace {

using test::FakeLibrary;

constexpr NumberExport<> GetCertKeyUsage{"GetCertKeyUsage"};
constexpr TextExport<> GetCertB64{"GetCertB64"};
constexpr TextExport<kinds::Text, kinds::Number> Hash{"Hash"};
constexpr NumberExport<kinds::Text, kinds::Text, kinds::Text, kinds::Text, kinds::Text, kinds::Number,
                       kinds::Number>
    SelectSignerEx{"SelectSignerEx"};
constexpr NumberExport<kinds::Bytes> Login2{"Login2"};

std::vector<std::string> calls;

int32_t keyUsage() {
    calls.push_back("GetCertKeyUsage");
    return 7;
}
int32_t decoratedKeyUsage() {
    calls.push_back("_GetCertKeyUsage@0");
    return 8;
}
char16_t certText[] = u"MIIB";
const char16_t* certB64() { return certText; }
const char16_t* nullText() { return nullptr; }
const char16_t* hash(const char16_t* text, int32_t algorithm) {
    calls.push_back(std::to_string(algorithm) + ":" + std::string(text, text + std::char_traits<char16_t>::length(text)));
    return u"AB12";
}
int32_t selectSignerEx(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                       int32_t a, int32_t b) {
    return a * 10 + b;
}
int32_t login2(const char* bytes) { return static_cast<int32_t>(std::string(bytes).size()); }

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    ComponentBinding& loadedBinding() {
        std::string error;
        EXPECT_EQ(binding.load("/opt/agent", "VESKCapiATL.dll", error), 1) << error;
        return binding;
    }
    FakeLibrary fake;
    ComponentBinding binding{FakeLibrary::loader()};
};

TEST(ExportTest, ByteCountIsFourPerArgument) {
    static_assert(decltype(GetCertB64)::byteCount == 0);
    static_assert(decltype(Hash)::byteCount == 8);
    static_assert(decltype(SelectSignerEx)::byteCount == 28);
    EXPECT_EQ(decoratedName("Login", 8), "_Login@8");
    EXPECT_EQ(decoratedName("GetCertB64", 0), "_GetCertB64@0");
}

TEST_F(BindingTest, LoadJoinsThePathOnceAndKeepsTheLibrary) {
    std::string error;
    EXPECT_EQ(binding.load("/opt/agent/", "VESKCapiATL.dll", error), 1);
    EXPECT_EQ(binding.libraryPath(), "/opt/agent/VESKCapiATL.dll");
    EXPECT_EQ(binding.load("/elsewhere", "Other.dll", error), 1);
    EXPECT_EQ(fake.opened, std::vector<std::string>{"/opt/agent/VESKCapiATL.dll"});
}

TEST_F(BindingTest, MissingFileIsNeverHandedToTheLoader) {
    fake.fileThere = false;
    std::string error;
    EXPECT_EQ(binding.load("/opt/agent", "VESKCapiATL.dll", error), 0);
    EXPECT_FALSE(binding.loaded());
    EXPECT_TRUE(fake.opened.empty());
    EXPECT_EQ(binding.libraryPath(), "/opt/agent/VESKCapiATL.dll");
    EXPECT_NE(error.find("/opt/agent/VESKCapiATL.dll"), std::string::npos);
}

TEST_F(BindingTest, FailedLoadKeepsTheLoadersTextAndCallsNothing) {
    fake.loadable = false;
    fake.exportAs("GetCertKeyUsage", keyUsage);
    std::string error;
    EXPECT_EQ(binding.load("/opt/agent", "VESKCapiATL.dll", error), 0);
    EXPECT_EQ(error, "/opt/agent/VESKCapiATL.dll: invalid ELF header");
    EXPECT_EQ(binding.call(GetCertKeyUsage), -1);
    EXPECT_EQ(binding.call(GetCertB64), u"");
    EXPECT_TRUE(fake.lookups.empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(BindingTest, UnloadedBindingGivesFallbacksWithoutLookingUp) {
    int32_t status = 5;
    EXPECT_EQ(binding.call(GetCertKeyUsage), -1);
    EXPECT_EQ(binding.call(Hash, u"abc", 1), u"");
    EXPECT_EQ(binding.callWithStatus(GetCertKeyUsage, status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(fake.lookups.empty());
}

// Which names the binding asks for, in order, and which entry it ends up calling.
struct LookupCase {
    const char* what;
    std::vector<std::string> exported;
    std::vector<std::string> expectedLookups;
    int32_t expectedResult;
};

class LookupOrderTest : public BindingTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupOrderTest, PlainNameFirstThenDecorated) {
    const LookupCase& c = GetParam();
    for (const std::string& name : c.exported) {
        fake.exportAs(name, name.front() == '_' ? decoratedKeyUsage : keyUsage);
    }
    EXPECT_EQ(loadedBinding().call(GetCertKeyUsage), c.expectedResult);
    EXPECT_EQ(fake.lookups, c.expectedLookups);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupOrderTest,
    ::testing::Values(
        LookupCase{"plain", {"GetCertKeyUsage"}, {"GetCertKeyUsage"}, 7},
        LookupCase{"both", {"GetCertKeyUsage", "_GetCertKeyUsage@0"}, {"GetCertKeyUsage"}, 7},
        LookupCase{"decorated", {"_GetCertKeyUsage@0"}, {"GetCertKeyUsage", "_GetCertKeyUsage@0"}, 8},
        LookupCase{"other size", {"_GetCertKeyUsage@4"}, {"GetCertKeyUsage", "_GetCertKeyUsage@0"}, -1},
        LookupCase{"absent", {}, {"GetCertKeyUsage", "_GetCertKeyUsage@0"}, -1}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name) if (ch == ' ') ch = '_';
        return name;
    });

TEST_F(BindingTest, DecoratedNamesCarryTheArgumentBytes) {
    fake.exportAs("_Hash@8", hash);
    fake.exportAs("_SelectSignerEx@28", selectSignerEx);
    fake.exportAs("_GetCertB64@0", certB64);
    ComponentBinding& b = loadedBinding();
    EXPECT_EQ(b.call(Hash, u"abc", 5), u"AB12");
    EXPECT_EQ(calls, std::vector<std::string>{"5:abc"});
    EXPECT_EQ(b.call(SelectSignerEx, u"", u"", u"", u"", u"", 4, 2), 42);
    EXPECT_EQ(b.call(GetCertB64), u"MIIB");
    EXPECT_EQ(fake.lookups, (std::vector<std::string>{"Hash", "_Hash@8", "SelectSignerEx", "_SelectSignerEx@28",
                                                      "GetCertB64", "_GetCertB64@0"}));
}

TEST_F(BindingTest, EveryCallLooksTheExportUpAgain) {
    fake.exportAs("GetCertKeyUsage", keyUsage);
    ComponentBinding& b = loadedBinding();
    EXPECT_EQ(b.call(GetCertKeyUsage), 7);
    EXPECT_EQ(b.call(GetCertKeyUsage), 7);
    EXPECT_EQ(fake.lookups, (std::vector<std::string>{"GetCertKeyUsage", "GetCertKeyUsage"}));
    // A later call sees what the library exports now, not what it exported before.
    fake.exports.clear();
    fake.exportAs("_GetCertKeyUsage@0", decoratedKeyUsage);
    EXPECT_EQ(b.call(GetCertKeyUsage), 8);
    fake.exports.clear();
    EXPECT_EQ(b.call(GetCertKeyUsage), -1);
}

TEST_F(BindingTest, TextIsCopiedAtOnceAndNullIsEmpty) {
    fake.exportAs("GetCertB64", certB64);
    ComponentBinding& b = loadedBinding();
    const std::u16string copy = b.call(GetCertB64);
    certText[0] = u'X';  // the library reuses its buffer
    EXPECT_EQ(copy, u"MIIB");
    certText[0] = u'M';
    fake.exportAs("GetCertB64", nullText);
    EXPECT_EQ(b.call(GetCertB64), u"");
}

TEST_F(BindingTest, NarrowBytesArePassedAsTheyAre) {
    fake.exportAs("Login2", login2);
    EXPECT_EQ(loadedBinding().call(Login2, "\xE4\xB8\xAD" "1234"), 7);
}

int32_t* observedStatus = nullptr;
int32_t statusSeenInside = 99;
int32_t reportStatus() {
    statusSeenInside = *observedStatus;
    return 3;
}

TEST_F(BindingTest, StatusIsMinusOneUntilTheExportIsFoundAndZeroFromTheCallOn) {
    ComponentBinding& b = loadedBinding();
    int32_t status = 12;
    EXPECT_EQ(b.callWithStatus(GetCertKeyUsage, status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(b.callWithStatus(GetCertB64, status), u"");
    EXPECT_EQ(status, -1);

    fake.exportAs("_GetCertKeyUsage@0", reportStatus);
    observedStatus = &status;
    status = 12;
    EXPECT_EQ(b.callWithStatus(GetCertKeyUsage, status), 3);
    EXPECT_EQ(statusSeenInside, 0);
    EXPECT_EQ(status, 0);
}

TEST_F(BindingTest, DestructionClosesTheLibraryOnce) {
    {
        ComponentBinding local{FakeLibrary::loader()};
        std::string error;
        ASSERT_EQ(local.load("/opt", "VESKCapiATL.dll", error), 1);
    }
    EXPECT_EQ(fake.closed, 1);
}

}  // namespace
}  // namespace lumivane
