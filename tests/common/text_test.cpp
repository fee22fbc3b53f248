#include <gtest/gtest.h>

#include "common/text.h"

using namespace lumivane;

TEST(Text, Utf8RoundTrip) {
    EXPECT_EQ(utf8ToUtf16("abc"), u"abc");
}
