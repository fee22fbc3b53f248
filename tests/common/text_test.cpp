/*
 * Pins down the contracts of the text helpers: UTF-8 and UTF-16 conversion, paths, log escaping,
 * file name checks, hex, Base64, SHA-256 and decimal reading. Most tests run a table of inputs
 * with their expected results, and one compares the converters with a small encoder written out in
 * the test. The tests share no state and can run in any order; the path test alone works on disk,
 * in a temporary folder it removes at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "common/text.h"

using namespace lumivane;

// The emoji is U+1F600. Less 0x10000 that is 0xF600; its upper ten bits are 0x3D and its lower ten
// 0x200, which gives the pair 0xD83D, 0xDE00.
TEST(Utf8, DecodesWellFormedTextIncludingSurrogatePairs) {
    EXPECT_EQ(utf8ToUtf16("abc"), u"abc");
    EXPECT_EQ(utf8ToUtf16("中介程式"), u"中介程式");
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
    EXPECT_EQ(utf16ToUtf8(std::u16string({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8ToUtf16(""), u"");
}

// utf8ToUtf16 and isValidUtf8 get the same inputs, so the two cannot disagree on these forms.
TEST(Utf8, RejectsEveryMalformedForm) {
    const char* bad[] = {
        "\xFF",              // never a UTF-8 byte
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong three-byte form
        "\xED\xA0\x80",      // a surrogate encoded
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xE4\xB8",          // truncated at the end
        "a\x80z",            // lone continuation byte
        "\xC3(",             // lead byte followed by ASCII
    };
    for (const char* text : bad) {
        EXPECT_THROW(utf8ToUtf16(text), BadConversion) << text;
        EXPECT_FALSE(isValidUtf8(text)) << text;
    }
    // Checks the message through std::exception, as a general handler would see it. The loop has
    // already shown that these bytes throw, so the catch block is reached.
    try {
        utf8ToUtf16("\xFF");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
}

// The cases are a high surrogate at the end of the text, a low one with no high one before it, and
// a high one followed by a letter.
TEST(Utf8, UnpairedSurrogatesCannotBeEncoded) {
    EXPECT_THROW(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), BadConversion);
    EXPECT_THROW(utf16ToUtf8(std::u16string({0xDC00, u'a'})), BadConversion);
    EXPECT_THROW(utf16ToUtf8(std::u16string({0xD800, u'a'})), BadConversion);
}

// Text of every mix (long ASCII runs, runs that end just before, on and after an 8-byte step,
// two-, three- and four-byte characters) converts both ways like a code point by code point
// encoder; a malformed byte anywhere in or after an ASCII run is refused.
TEST(Utf8, ConvertsEveryMixLikeACodePointEncoder) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(24);
    // Several samples sit where the encoded length changes: U+07FF is the last two-byte character,
    // U+0800 the first of three bytes, U+FFFF the last of three, U+10000 the first of four.
    const char32_t samples[] = {U'a', U'Z', U'0', U'\u00e9', U'\u07ff', U'\u0800', U'\u4e2d', U'\uffff',
                                U'\U00010000', U'\U0001F600', U'\U0010FFFF'};
    for (int round = 0; round < 400; ++round) {
        std::string utf8;
        std::u16string utf16;
        // From 0 to 11 parts; with none, both strings are empty and must convert to empty.
        const int parts = static_cast<int>(random() % 12);
        for (int p = 0; p < parts; ++p) {
            const size_t ascii = random() % 20;
            for (size_t i = 0; i < ascii; ++i) {
                // 95 values from the space on: 0x20 to 0x7E, printable ASCII.
                const char c = static_cast<char>(' ' + random() % 95);
                utf8 += c;
                utf16 += static_cast<char16_t>(c);
            }
            const char32_t cp = samples[random() % std::size(samples)];
            if (cp < 0x80) {
                utf8 += static_cast<char>(cp);
            } else if (cp < 0x800) {
                // U+00E9: 0xE9 >> 6 is 3, giving 0xC3; the low six bits are 0x29, giving 0xA9.
                utf8 += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
            } else if (cp < 0x10000) {
                // U+4E2D splits into 4, 0x38 and 0x2D, giving E4 B8 AD.
                utf8 += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
            } else {
                // U+1F600 splits into 0, 0x1F, 0x18 and 0, giving F0 9F 98 80.
                utf8 += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
            }
            if (cp < 0x10000) {
                utf16 += static_cast<char16_t>(cp);
            } else {
                // Less 0x10000, a code point fits in 20 bits, ten for each half. U+10FFFF leaves
                // 0xFFFFF, which gives 0xDBFF and 0xDFFF, the last value of each surrogate range.
                utf16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                utf16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        }
        ASSERT_EQ(utf8ToUtf16(utf8), utf16) << utf8;
        ASSERT_EQ(utf16ToUtf8(utf16), utf8) << utf8;
    }
    // Eighteen letters hold two 8-byte steps and a rest of two. The bad bytes go into each
    // position, 18 being the very end, where the last two samples are cut-off characters instead
    // of lead bytes followed by a letter.
    for (size_t at = 0; at <= 18; ++at) {
        for (const std::string bad : {"\xFF", "\x80", "\xE4\xB8", "\xC3"}) {
            std::string text(18, 'a');
            text.insert(at, bad);
            EXPECT_THROW(utf8ToUtf16(text), BadConversion) << at;
        }
        std::u16string lone(18, u'a');
        // A low surrogate is wrong at each position here, since no high one ever stands before it.
        lone.insert(at, 1, char16_t(0xDC00));
        EXPECT_THROW(utf16ToUtf8(lone), BadConversion) << at;
    }
}

// A folder with a Chinese name, made and listed by the system through the path helpers, keeps its
// name (a path made from a narrow string reads it in the ANSI code page on Windows).
TEST(Utf8Path, NamesReachTheSystemAndComeBackUnchanged) {
    const std::string name = "\xE6\x96\x87\xE4\xBB\xB6 \xF0\x9F\x94\x91";  // "文件 " and a key emoji
    // The random number keeps test runs at the same time out of each other's folders.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("lumivane-path-test-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(root);
    const std::string folder = utf8FromPath(root) + "/" + name;
    // create_directories returns true when it has made something new, so the root must not be left
    // over from before.
    ASSERT_TRUE(std::filesystem::create_directories(pathFromUtf8(folder + "/inner")));
    std::ofstream(pathFromUtf8(folder + "/inner/file.txt")) << "x";

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        names.push_back(utf8FromPath(entry.path().filename()));
    }
    // The listing is not recursive, so "inner" does not show up and the one name must match byte
    // for byte.
    EXPECT_EQ(names, std::vector<std::string>{name});
    EXPECT_TRUE(std::filesystem::is_regular_file(pathFromUtf8(folder + "/inner/../inner/file.txt")));
    // Here ".." is resolved in the text of the path alone, while the line above lets the file
    // system resolve it.
    EXPECT_EQ(utf8FromPath(pathFromUtf8(folder + "/inner/../inner/file.txt").lexically_normal().filename()), "file.txt");
    EXPECT_EQ(utf8FromPath(pathFromUtf8(folder).filename()), name);
    std::filesystem::remove_all(root);
}

// As a signed byte 0x80 is -128, which is 0xFF80 in 16 bits, and that character is EF BE 80 in
// UTF-8.
TEST(ByteWiseText, SignExtendsHighBytes) {
    EXPECT_EQ(byteWiseText("ok"), "ok");
    // 0x80 -> U+FF80, 0xFF -> U+FFFF
    EXPECT_EQ(byteWiseText("\x80\xFF"), "\xEF\xBE\x80\xEF\xBF\xBF");
}

TEST(EscapedForLog, MakesEveryControlVisibleAndKeepsTheRest) {
    using namespace std::string_literals;
    // Escaping works on bytes, so a control outside ASCII yields one escape per byte: U+0085 is C2
    // 85 and comes out as two. In the "backslashes" row the first backslash stays because another
    // backslash follows it, and the second is escaped because "x" does. The NUL row needs the s
    // suffix, as a plain literal would end at the NUL.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"CR LF", "a\r\nb", "a\\x0D\\x0Ab"},
        {"forged line", "%\n[2026/01/01 00:00:00.000] DEBUG - x", "%\\x0A[2026/01/01 00:00:00.000] DEBUG - x"},
        {"ESC", "\x1b[2J\x1b]0;t\x07", "\\x1B[2J\\x1B]0;t\\x07"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"DEL", "\x7f", "\\x7F"},
        {"tab", "a\tb", "a\\x09b"},
        {"every byte below 0x20", "\x01\x1f", "\\x01\\x1F"},
        // A backslash stays unless "x" follows it: a Windows path reads as it is, and an "\x" from
        // outside cannot pass for an escape.
        {"path", "C:\\Program Files\\Lumivane\\a.dll", "C:\\Program Files\\Lumivane\\a.dll"},
        {"backslash x", "\\x0A", "\\x5Cx0A"},
        {"backslashes", "\\\\x\\", "\\\\x5Cx\\"},
        {"Chinese", "安控中介程式 = 版號", "安控中介程式 = 版號"},
        {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"invalid UTF-8 kept", "\xFF\xFE\xE4\xB8", "\xFF\xFE\xE4\xB8"},
        {"byte-wise text kept", byteWiseText("\x80\xFF"), "\xEF\xBE\x80\xEF\xBF\xBF"},
        {"C1 NEL and CSI", "a\xC2\x85" "b\xC2\x9B" "c", "a\\xC2\\x85b\\xC2\\x9Bc"},
        {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0"},
        {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
        {"other U+20xx kept", "\xE2\x80\x94", "\xE2\x80\x94"},
        {"a cut separator is no separator", "\xE2\x80", "\xE2\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escapedForLog(c.in), c.out) << c.name;

    // Four bytes at most for each byte; none below 0x20 or 0x7F ever comes out.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Two copies in a row also put 0xFF right before 0x00, a neighbour that a single copy does not
    // have.
    const std::string escaped = escapedForLog(all + all);
    EXPECT_LE(escaped.size(), 4 * 2 * all.size());
    // The cast matters where char is signed: a kept high byte would be negative and count as below
    // 0x20.
    for (const char c : escaped) EXPECT_FALSE(static_cast<uint8_t>(c) < 0x20 || c == 0x7F) << int(c);
}

TEST(FileNamePart, RefusesWhatCouldLeaveTheFolderOrEndTheName) {
    using namespace std::string_literals;
    // The rows at 64 and 65 letters fix the length limit from both sides. The s suffix keeps the
    // trailing NUL in the value, which a C function would take as the end of the name.
    const struct {
        std::string value;
        bool usable;
    } cases[] = {
        {"Basic", true},
        {"安控中介程式", true},
        {"Basic 2.0", true},
        {std::string(64, 'a'), true},
        {"../x", false},
        {"../../home/.bash_aliases\0"s, false},
        {"a/b", false},
        {"a\\b", false},
        {"..", false},
        {"a..b", false},
        {"C:x", false},
        {"Basic\0"s, false},
        {"a\nb", false},
        {"a\x1b" "b", false},
        {"a\x7f", false},
        {std::string(65, 'a'), false},
        {std::string(22, '\0'), false},
        {"", false},
        {"\xFF", false},
    };
    // The message goes through escapedForLog because some values hold NUL, ESC or a line break.
    for (const auto& c : cases) EXPECT_EQ(isFileNamePart(c.value), c.usable) << escapedForLog(c.value);
}

TEST(Hex, EncodesUpperCaseAndDecodesTheOddFinalDigitAsItsOwnByte) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(hexEncodeUpper(bytes), "00AB7F");
    EXPECT_EQ(hexDecode("00ab7F"), (std::vector<uint8_t>{0x00, 0xAB, 0x7F}));
    // The last digit counts as the low half of a byte: C gives 0x0C, not 0xC0.
    EXPECT_EQ(hexDecode("ABC"), (std::vector<uint8_t>{0xAB, 0x0C}));
    // Empty text is a valid result with no bytes, unlike the refusals below, which give no value.
    // A blank between digits is refused, not skipped.
    EXPECT_EQ(hexDecode(""), std::vector<uint8_t>{});
    EXPECT_FALSE(hexDecode("0G"));
    EXPECT_FALSE(hexDecode("12 4"));
}

// Three bytes make four characters, and a short last group is filled with "=". For "f", 0x66, the
// first six bits are 25, "Z", and the last two with four zero bits are 32, "g", followed by "==".
TEST(Base64, RoundTripsAndRejectsMalformedText) {
    EXPECT_EQ(base64Encode(std::string_view("")), "");
    EXPECT_EQ(base64Encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(base64Encode(std::string_view("foob")), "Zm9vYg==");
    EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
    const auto decoded = base64Decode("Zm9vYg==");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "foob");
    // Three characters are no full group of four; the next text has the right length but a
    // character outside the alphabet.
    EXPECT_FALSE(base64Decode("Zm9"));
    EXPECT_FALSE(base64Decode("Zm9*"));
    // Blanks and "=" anywhere but at the end (found by fuzzing: they decoded to bytes).
    for (const char* bad : {"    ", " Zg=", "Zg= ", "A===", "====", "AA=A", "Zg==Zg=="}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

// The expected digests are in upper case to match hexEncodeUpper, so both functions must be right
// for this to pass.
TEST(Sha256, KnownVectors) {
    EXPECT_EQ(hexEncodeUpper(sha256(std::string_view(""))),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(hexEncodeUpper(sha256(std::string_view("abc"))),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// Digits are read until the first character that is none, so "0x10" is 0 and "12abc" is 12. Values
// out of range stop at the int32_t limits, even on systems where wcstol's long is wider.
TEST(ReadDecimal, FollowsTheWcstolBase10Reading) {
    struct Case {
        std::u16string text;
        int32_t value;
    } cases[] = {
        {u"", 0},          {u"12abc", 12},          {u"abc", 0},           {u" -7", -7},
        {u"\t+42", 42},    {u"0x10", 0},            {u"- 5", 0},           {u"2147483647", 2147483647},
        {u"2147483648", 2147483647}, {u"-2147483648", -2147483647 - 1}, {u"-99999999999", -2147483647 - 1},
        {u"000123", 123},  {u"99999999999999999999999", 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readDecimal(std::u16string_view(c.text)), c.value) << utf16ToUtf8(c.text);
        // The same text in UTF-8 must give the same number, which keeps the two overloads in step.
        EXPECT_EQ(readDecimal(std::string_view(utf16ToUtf8(c.text))), c.value) << utf16ToUtf8(c.text);
    }
}
