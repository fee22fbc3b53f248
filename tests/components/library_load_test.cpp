// Loading real files with the platform loader: the fixture library loads and answers; a missing
// file, a file that is no library and a library of another processor do not load and leave the
// loader's own reason.
#include <gtest/gtest.h>

#include <string>

#include "components/binding.h"
#include "components/capi/capi_exports.h"
#include "support/agent_process.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

std::string fixtureBytes() { return test::readText(std::string(LUMIVANE_FIXTURE_DIR) + "/VESKCapiATL.dll"); }

TEST(LibraryLoadTest, FixtureLoadsAndAnswersThroughPlainNames) {
    ComponentBinding binding;
    std::string error;
    ASSERT_EQ(binding.load(LUMIVANE_FIXTURE_DIR, "VESKCapiATL.dll", error), 1) << error;
    test::ScopedEnvironment environment;
    environment.unset("LUMIVANE_FIXTURE_TEXT_Hash");
    EXPECT_EQ(binding.call(capi_exports::Hash, u"abc", 5), u"Hash(\"abc\", 5)");
    environment.set("LUMIVANE_FIXTURE_RESULT", "-12");
    EXPECT_EQ(binding.call(capi_exports::GetCertKeyUsage), -12);
}

struct BadFileCase {
    const char* what;
    std::string (*content)();  // null: no file at all
};

std::string plainText() { return "this is not a library\n"; }

// The fixture itself with the ELF header's machine field set to another processor (AArch64).
std::string otherProcessor() {
    std::string bytes = fixtureBytes();
    if (bytes.size() > 20) {
        bytes[18] = static_cast<char>(183);
        bytes[19] = 0;
    }
    return bytes;
}

class BadLibraryTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadLibraryTest, DoesNotLoadAndSaysWhy) {
    test::TempFolder folder;
    const std::string path = folder / "VESKCapiATL.dll";
    if (GetParam().content) test::writeText(path, GetParam().content());
    ComponentBinding binding;
    std::string error;
    EXPECT_EQ(binding.load(folder.path(), "VESKCapiATL.dll", error), 0);
    EXPECT_FALSE(binding.loaded());
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(binding.call(capi_exports::GetCertKeyUsage), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadLibraryTest,
                         ::testing::Values(BadFileCase{"missing", nullptr}, BadFileCase{"not_a_library", plainText},
                                           BadFileCase{"other_processor", otherProcessor}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace lumivane
