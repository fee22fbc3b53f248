// The Windows shell's plain rules: the log window's line bound, the NOTRAY option, the tooltip's
// cut and the About box's version line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/desktop_texts.h"
#include "shell/log_lines.h"
#include "shell/win32/command_line.h"
#include "shell/win32/system_tray.h"

namespace lumivane {
namespace {

std::vector<std::string> numbered(int count, int first = 1) {
    std::vector<std::string> lines;
    for (int i = first; i < first + count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

TEST(LogLinesTest, KeepsTheLastHundredBeforeEachNewLine) {
    struct Case {
        int lines;          // single lines kept, numbered from 1
        size_t shown;       // lines held afterwards
        std::string first;  // the oldest line held
    };
    const Case cases[] = {
        {1, 1, "line 1"},     {100, 100, "line 1"}, {101, 101, "line 1"},
        {102, 100, "line 3"}, {103, 101, "line 3"}, {250, 100, "line 151"},
    };
    for (const Case& c : cases) {
        LogLines kept;
        for (const std::string& line : numbered(c.lines)) kept.keep(line);
        EXPECT_EQ(kept.lines().size(), c.shown) << c.lines << " lines";
        EXPECT_EQ(kept.lines().front(), c.first) << c.lines << " lines";
        EXPECT_EQ(kept.lines().back(), "line " + std::to_string(c.lines)) << c.lines << " lines";
    }
}

TEST(LogLinesTest, ABlockCountsEachOfItsLines) {
    // A dump of 5 lines (4 line feeds inside) after 98 lines: 102 lines, 101 line feeds, so the
    // first 3 go and 100 remain.
    LogLines kept;
    for (const std::string& line : numbered(98)) kept.keep(line);
    kept.keep("dump 1\r\ndump 2\r\ndump 3\ndump 4\ndump 5");
    ASSERT_EQ(kept.lines().size(), 100u);
    EXPECT_EQ(kept.lines().front(), "line 4");
    EXPECT_EQ(kept.lines().back(), "dump 5");
    EXPECT_EQ(kept.lines()[95], "dump 1");  // no carriage return is kept
}

TEST(LogLinesTest, TextEndsEveryLineAndABlockEndingInALineFeedLeavesAnEmptyLine) {
    LogLines kept;
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept.text("\r\n"), "");
    kept.keep("first");
    kept.keep("second\n");
    EXPECT_EQ(kept.text("\r\n"), "first\r\nsecond\r\n\r\n");
    kept.keep("third");
    EXPECT_EQ(kept.text("\n"), "first\nsecond\n\nthird\n");
    kept.clear();
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept.text("\r\n"), "");
}

TEST(NoTrayOptionTest, FindsTheWordInAnyCaseAnywhere) {
    const struct {
        const wchar_t* arguments;
        bool found;
    } cases[] = {
        {L"/notray", true},     {L"-NoTray", true},  {L"xNOTRAYx", true}, {L"a b NOTRAY", true},
        {L"", false},           {L"NOTRA Y", false}, {L"/tray", false},   {L"\"C:\\Program Files\\x\" ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::noTrayOption(c.arguments), c.found) << std::wstring(c.arguments).size();
}

TEST(ToolTipTest, KeepsTheFirst127UnitsAndNeverHalfAPair) {
    EXPECT_EQ(win32::cutToolTip(std::wstring(200, L'a')), std::wstring(127, L'a'));
    EXPECT_EQ(win32::cutToolTip(std::wstring(127, L'b')), std::wstring(127, L'b'));
    EXPECT_EQ(win32::cutToolTip(L"Basic - Version : 1.0.0.1"), L"Basic - Version : 1.0.0.1");
    // A pair (U+20000) across the limit goes whole.
    const std::wstring pair = L"\xD840\xDC00";
    const std::wstring text = std::wstring(126, L'c') + pair + L"d";
    EXPECT_EQ(win32::cutToolTip(text), std::wstring(126, L'c'));
    EXPECT_EQ(win32::cutToolTip(std::wstring(125, L'c') + pair + L"d"), std::wstring(125, L'c') + pair);
}

TEST(AboutTextTest, VersionLineFollowsTheDesktopLanguage) {
    EXPECT_EQ(desktop::aboutVersionText("Corvelle ", "1.0.0.1", true), "Corvelle 1.0.0.1");
    EXPECT_EQ(desktop::aboutVersionText("Corvelle ", "1.0.0.1", false), "Version: 1.0.0.1");
}

}  // namespace
}  // namespace lumivane
