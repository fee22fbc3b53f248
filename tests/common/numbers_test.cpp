// One integer reader for the three forms the agent reads: the rows show where they differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/numbers.h"
#include "common/text.h"

namespace lumivane {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(ReadSaturatedInt32, EachFormReadsSignsPrefixesJunkAndOverflowItsOwnWay) {
    const struct {
        std::string text;
        int32_t decimal, prefixed, digits;
    } cases[] = {
        {"", 0, 0, 0},
        {"42", 42, 42, 42},
        {" \t\n42", 42, 42, 0},          // only the C readings skip white space
        {"-42", -42, -42, 0},            // and take a sign
        {"+42", 42, 42, 0},
        {"- 42", 0, 0, 0},               // a sign must touch its digits
        {"42abc", 42, 42, 42},           // trailing junk ends the number
        {"abc42", 0, 0, 0},
        {"010", 10, 8, 10},              // a leading 0 is octal only with a prefix
        {"019", 19, 1, 19},
        {"0x1A", 0, 26, 0},
        {"0X1a", 0, 26, 0},
        {"0xg", 0, 0, 0},                // "0x" without a hex digit is the number 0
        {"-0x10", 0, -16, 0},
        {"2147483647", kMax, kMax, kMax},
        {"2147483648", kMax, kMax, kMax},
        {"99999999999999999999999", kMax, kMax, kMax},
        {"-2147483648", kMin, kMin, 0},
        {"-2147483649", kMin, kMin, 0},
        {"-99999999999999999999999", kMin, kMin, 0},
        {"0xFFFFFFFF", 0, kMax, 0},
        {"0777", 777, 511, 777},
        {"\xEF\xBC\x91", 0, 0, 0},       // a full-width digit is no digit
    };
    for (const auto& row : cases) {
        EXPECT_EQ(readSaturatedInt32(row.text, IntegerForm::decimal), row.decimal) << '"' << row.text << '"';
        EXPECT_EQ(readSaturatedInt32(row.text, IntegerForm::prefixed), row.prefixed) << '"' << row.text << '"';
        EXPECT_EQ(readSaturatedInt32(row.text, IntegerForm::digits), row.digits) << '"' << row.text << '"';
        const std::u16string wide = utf8ToUtf16(row.text);
        EXPECT_EQ(readSaturatedInt32(wide, IntegerForm::decimal), row.decimal) << '"' << row.text << '"';
        EXPECT_EQ(readSaturatedInt32(wide, IntegerForm::prefixed), row.prefixed) << '"' << row.text << '"';
    }
}

TEST(Trimmed, DropsOnlyTheBytesOfTheSetAtTheEnds) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text, set, both, end;
    } cases[] = {
        {" \ta b\t ", " \t", "a b", " \ta b"},
        {"\r\nline\r\n", "\r\n", "line", "\r\nline"},
        {"   ", " ", "", ""},
        {"", " ", "", ""},
        {"label  \0\0"sv, " \0"sv, "label", "label"},
        {"x", "", "x", "x"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(trimmed(row.text, row.set), row.both) << '"' << row.text << '"';
        EXPECT_EQ(trimmedEnd(row.text, row.set), row.end) << '"' << row.text << '"';
    }
}

TEST(Utf8ToUtf16OrEmpty, GivesTheTextOrNothingForBytesThatAreNoText) {
    EXPECT_EQ(utf8ToUtf16OrEmpty("中介 ok"), u"中介 ok");
    EXPECT_EQ(utf8ToUtf16OrEmpty(""), u"");
    EXPECT_EQ(utf8ToUtf16OrEmpty("ok\xFF"), u"");
    EXPECT_EQ(utf8ToUtf16OrEmpty("\xED\xA0\x80"), u"") << "an encoded surrogate";
}

}  // namespace
}  // namespace lumivane
