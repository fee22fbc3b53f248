/*
 * Checks the text layer of the component list in memory: lines are parsed into name, digest and
 * size, written as lines, and sealed into RSA blocks and recovered. The first tests feed
 * hand-written text to the number reader and the line parser. The later ones send the writer's
 * output back through the reader with one key, so both sides must agree on separators, blanks and
 * block size.
 */
#include "trust/component_list_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/hex.h"
#include "trust/component_list_writer.h"
#include "trust/list_blocks.h"
#include "trust_fixtures.h"

namespace lumivane {
namespace {

const std::string kDigest(64, 'a');  // 32 bytes of 0xAA

std::vector<uint8_t> digestBytes() { return std::vector<uint8_t>(32, 0xAA); }

// The prefix picks the base, and reading stops at the first character that is no digit in it: "09"
// is octal, stops at the 9 and gives 0. Text without a number gives 0 too, so the result alone
// does not tell a bad size from a real zero. Values beyond 32 bits are clamped to the nearer
// limit, not wrapped.
TEST(ReadListSize, ReadsAsStrtolWithBaseZero) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"4096", 4096},          {"0x1000", 4096},   {"0X1000", 4096},  {"010", 8},
        {"  \t12", 12},          {"+7", 7},          {"-5", -5},        {"12abc", 12},
        {"09", 0},               {"0x", 0},          {"0xg", 0},        {"", 0},
        {"abc", 0},              {"0", 0},           {"\r\n42", 42},    {"99999999999", std::numeric_limits<int32_t>::max()},
        {"-99999999999", std::numeric_limits<int32_t>::min()},         {"0x7fffffff", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(readListSize(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseComponentList, AppliesTheLineRules) {
    const struct {
        const char* label;
        std::string text;
        // Empty when the line is dropped; an entry with digest {} is a line that is kept but can
        // match no SHA-256. 38 digits and ".1" make 40 characters, and the line is dropped; with
        // ".12" they make 41, and it stays without a digest, as 38 digits are not 64.
        std::vector<ComponentFileEntry> expected;
    } cases[] = {
        {"plain line", "A.dll=" + kDigest + ".10", {{u"A.dll", digestBytes(), 10}}},
        {"blanks around name and value", " \tA.dll \t= \t" + kDigest + ".10 \t", {{u"A.dll", digestBytes(), 10}}},
        {"CR LF lines, last without", "A=" + kDigest + ".1\r\nB=" + kDigest + ".2",
         {{u"A", digestBytes(), 1}, {u"B", digestBytes(), 2}}},
        {"text ends at NUL", "A=" + kDigest + ".1" + std::string(1, '\0') + "\r\nB=" + kDigest + ".2",
         {{u"A", digestBytes(), 1}}},
        {"line without =", "A " + kDigest + ".1", {}},
        {"value of 40 characters", "A=" + std::string(38, 'a') + ".1", {}},
        {"value of 41 characters", "A=" + std::string(38, 'a') + ".12", {{u"A", {}, 12}}},
        {"value without dot", "A=" + kDigest + "10", {}},
        {"short digest gives empty digest", "A=" + std::string(63, 'a') + ".1234", {{u"A", {}, 1234}}},
        {"long digest gives empty digest", "A=" + std::string(65, 'a') + ".1234", {{u"A", {}, 1234}}},
        {"non-hex digest gives empty digest", "A=" + std::string(63, 'a') + "g.1", {{u"A", {}, 1}}},
        {"name is up to the first =", "A=" + kDigest + ".1=2", {{u"A", digestBytes(), 1}}},
        {"size in hex and octal", "A=" + kDigest + ".0x10\r\nB=" + kDigest + ".010",
         {{u"A", digestBytes(), 16}, {u"B", digestBytes(), 8}}},
        {"stray CR ends the size", "A=" + kDigest + ".12\r\r\n", {{u"A", digestBytes(), 12}}},
        {"LF alone does not split", "A=" + kDigest + ".3\nB=" + kDigest + ".4", {{u"A", digestBytes(), 3}}},
        {"UTF-8 name", "元件.dll=" + kDigest + ".5", {{u"元件.dll", digestBytes(), 5}}},
        {"invalid UTF-8 name never verifies", "\xff.dll=" + kDigest + ".5", {{u"", {}, 5}}},
        {"empty lines", "\r\n\r\nA=" + kDigest + ".1\r\n\r\n", {{u"A", digestBytes(), 1}}},
    };
    for (const auto& c : cases) {
        const auto entries = parseComponentList(c.text);
        // A wrong count must end the test here, because the loop indexes both lists by the parsed
        // one's size.
        ASSERT_EQ(entries.size(), c.expected.size()) << c.label;
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, c.expected[i].name) << c.label;
            EXPECT_EQ(entries[i].digest, c.expected[i].digest) << c.label;
            EXPECT_EQ(entries[i].size, c.expected[i].size) << c.label;
        }
    }
}

TEST(ComponentListLine, IsReadBackAsWritten) {
    Sha256Digest digest{};
    // Gives 32 different values, 0 to 217, so a swapped or repeated byte shows.
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
    const auto entries = parseComponentList(componentListLine("VESKATM.dll", digest, 123456));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].digest, std::vector<uint8_t>(digest.begin(), digest.end()));
    EXPECT_EQ(entries[0].size, 123456);
}

// Every block of a sealed list must be below the modulus, so the writer never lets a block
// start with a byte of 0x80 or more; names that straddle a boundary are shifted by blanks.
TEST(LayoutListText, NoBlockStartsWithAHighByteAndLinesReadBack) {
    const auto maker = testing::makeRsaKey();
    const size_t block = listBlockSize(maker.get());
    // The loop over the blocks steps by this size and would not advance if it were 0.
    ASSERT_EQ(block, 256u);
    // With CR LF after it, the first line takes lead + 219 bytes, and the 18 non-ASCII bytes of
    // the second name follow. Before any shift, offset 256 falls among them for leads 20 to 37.
    for (size_t lead = 0; lead < 80; ++lead) {
        // A first line of varying length moves the second, non-ASCII, name across the boundary.
        std::vector<std::string> lines{std::string(lead + 150, 'x') + "=" + kDigest + ".1",
                                       "元件元件元件.dll=" + kDigest + ".2", "B.dll=" + kDigest + ".3"};
        const auto text = layoutListText(lines, block);
        ASSERT_TRUE(text);
        for (size_t k = 0; k < text->size(); k += block) {
            // A full 2048-bit modulus has its top bit set, so a first byte below 0x80 keeps the
            // block under it. Without the cast, a signed char of 0xE5 would be negative and pass.
            EXPECT_LT(static_cast<uint8_t>((*text)[k]), 0x80) << "lead " << lead << " block " << k / block;
        }
        const auto sealed = sealListText(*text, maker.get());
        ASSERT_TRUE(sealed) << "lead " << lead;
        const auto recovered = recoverListText(*sealed, maker.get());
        ASSERT_TRUE(recovered);
        const auto entries = parseComponentList(*recovered);
        ASSERT_EQ(entries.size(), 3u);
        // Blanks added by the layout must be gone again: the parser trims them around a name.
        EXPECT_EQ(entries[1].name, u"元件元件元件.dll");
        EXPECT_EQ(entries[2].size, 3);
    }
}

TEST(ListBlocks, RejectsWhatTheAgentMustNotRead) {
    const auto maker = testing::makeRsaKey();
    const auto small = testing::makeRsaKey(1024);
    const auto sealed = sealListText("A=B", maker.get());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 256u);
    std::vector<uint8_t> shortBlock(sealed->begin(), sealed->end() - 1);
    EXPECT_FALSE(recoverListText(shortBlock, maker.get())) << "not a whole number of blocks";
    EXPECT_FALSE(recoverListText({}, maker.get())) << "no block";
    EXPECT_FALSE(recoverListText(std::vector<uint8_t>(256, 0xFF), maker.get())) << "block above the modulus";
    // The text fills the block from its front, so this byte is the highest of the number.
    EXPECT_FALSE(sealListText(std::string(1, '\xff'), maker.get())) << "block above the modulus";
    // The length is one whole block and the leading 0x01 is below the modulus, which leaves the
    // key's size as the reason to refuse.
    EXPECT_FALSE(recoverListText(std::vector<uint8_t>(128, 1), small.get())) << "1024-bit key";
    EXPECT_EQ(listBlockSize(testing::makeEcKey().get()), 0u) << "not RSA";
}

}  // namespace
}  // namespace lumivane
