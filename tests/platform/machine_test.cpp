// What the machine tells about itself, compared with the kernel's own files.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/machine.h"

namespace lumivane {
namespace {

// The kernel's file ends in a newline that the function leaves out: a release of "6.1.0" gives
// "Linux 6.1.0".
TEST(KernelNameAndRelease, IsTheKernelsOwnText) {
    const auto release = readWholeFile("/proc/sys/kernel/osrelease");
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(kernelNameAndRelease() + "\n", "Linux " + *release);
}

// Case is ignored, the hyphen in UTF-8 may be missing and an @ modifier may follow, but the
// encoding must be named: zh_TW alone does not count.
TEST(TraditionalChineseLocale, OnlyAUtf8ZhTwLocaleCounts) {
    const struct {
        const char* locale;
        bool traditionalChinese;
    } cases[] = {
        {"zh_TW.UTF-8", true}, {"zh_TW.utf8", true},   {"ZH_tw.Utf-8@latin", true}, {"zh_TW", false},
        {"zh_TW.BIG5", false}, {"zh_CN.UTF-8", false}, {"zh_HK.UTF-8", false},     {"en_US.UTF-8", false},
        {"C", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTraditionalChineseLocale(c.locale), c.traditionalChinese) << c.locale;
}

}  // namespace
}  // namespace lumivane
