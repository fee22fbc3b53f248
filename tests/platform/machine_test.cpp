// What the machine tells about itself, compared with the kernel's own files.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/machine.h"

namespace lumivane {
namespace {

TEST(KernelNameAndRelease, IsTheKernelsOwnText) {
    const auto release = readWholeFile("/proc/sys/kernel/osrelease");
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(kernelNameAndRelease() + "\n", "Linux " + *release);
}

}  // namespace
}  // namespace lumivane
