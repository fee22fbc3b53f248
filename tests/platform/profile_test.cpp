/*
 * Checks reading and writing of INI files, and the test for a folder closed to other users. Most
 * tests write a whole file with known bytes, call the profile functions on it, then compare either
 * the value returned or the file's full text, so changes to untouched lines show up as well. The
 * default passed to a read is "ERROR" or -1, which keeps a missing key apart from an empty or zero
 * value. Writes are also tried from several threads at once, and setting keys in a batch is held
 * to the result of setting them singly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "support/agent_process.h"

using namespace lumivane;
using lumivane::test::TempFolder;
using lumivane::test::readText;

class Profile : public ::testing::Test {
protected:
    TempFolder dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // declaration.
    std::string path = dir.path() + "/test.ini";
    // A failed ASSERT leaves only this helper, not the test that called it; it also requires the
    // helper to return void.
    void write(const std::string& text) { ASSERT_TRUE(writeFileAtomically(path, text)); }
};

TEST_F(Profile, ReadsWithTheWindowsRules) {
    // The spaces around the quoted value lie outside the quotes, so trimming has to come before
    // the quotes are dropped.
    write("[Agent]\r\nport = 46101 \r\n[ToolTip]\r\n  TOOLTIPPREFIX=  \"quoted value\"  \r\nplain='x'\r\n"
          "[Empty]\r\nkey=\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Agent", "port", "46101"},               // trimmed
        {"agent", "PORT", "46101"},               // sections and keys ignore case
        {"ToolTip", "toolTipPrefix", "quoted value"},  // one pair of quotes dropped
        {"ToolTip", "plain", "x"},
        {"Empty", "key", ""},
        {"Agent", "missing", "ERROR"},
        {"Nowhere", "port", "ERROR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getProfileString(path, c.section, c.key, "ERROR"), c.expected) << c.section << "/" << c.key;
    }
    EXPECT_EQ(getProfileString(dir.path() + "/absent.ini", "Agent", "port", "ERROR"), "ERROR");
}

TEST_F(Profile, CutsLongValuesTo99Units) {
    const std::string longValue(150, 'a');
    write("[S]\nk=" + longValue + "\n");
    EXPECT_EQ(getProfileString(path, "S", "k", "ERROR"), std::string(99, 'a'));
    // 98 ASCII units then a two-unit character: the character does not fit and is not split.
    write("[S]\nk=" + std::string(98, 'a') + "\xF0\x9F\x98\x80" + "\n");
    // Lengths count in UTF-16 units, not bytes: the emoji is four bytes in UTF-8 but two units,
    // and 98 + 2 is one over the limit of 99.
    EXPECT_EQ(getProfileString(path, "S", "k", "ERROR"), std::string(98, 'a'));
}

TEST_F(Profile, ReadsIntegers) {
    write("[A]\nplain=46100\nneg=-5\ntext=abc\ntrail=12x\n");
    EXPECT_EQ(getProfileInt(path, "A", "plain", -1), 46100);
    // A key that is present never gives the default: a negative number or plain text reads as 0,
    // and 12x reads as the digits before the x. Only the missing key gives -1.
    EXPECT_EQ(getProfileInt(path, "A", "neg", -1), 0);
    EXPECT_EQ(getProfileInt(path, "A", "text", -1), 0);
    EXPECT_EQ(getProfileInt(path, "A", "trail", -1), 12);
    EXPECT_EQ(getProfileInt(path, "A", "missing", -1), -1);
}

TEST_F(Profile, WritesOneKeyAndKeepsTheRest) {
    write("; comment\n[A]\nx=1\ny=2\n\n[B]\nz=3\n");
    // Section and key are found whatever their case. The section header keeps its spelling, but
    // the key's line takes the caller's, so y=2 becomes Y=20.
    ASSERT_TRUE(writeProfileString(path, "a", "Y", "20"));
    ASSERT_TRUE(writeProfileString(path, "A", "w", "new"));
    ASSERT_TRUE(writeProfileString(path, "C", "k", "v"));
    // The new key w goes after the section's last key and before the blank line, and the new
    // section C goes at the end with no blank line added.
    EXPECT_EQ(readText(path), "; comment\n[A]\nx=1\nY=20\nw=new\n\n[B]\nz=3\n[C]\nk=v\n");
    EXPECT_EQ(getProfileString(path, "A", "y", "ERROR"), "20");
}

TEST_F(Profile, CreatesAMissingFileAndKeepsItsMode) {
    ASSERT_TRUE(writeProfileString(path, "S", "k", "v"));
    EXPECT_EQ(readText(path), "[S]\nk=v\n");
    ::chmod(path.c_str(), 0600);
    // This second write must carry over the 0600 set by hand since the file was created.
    ASSERT_TRUE(writeProfileString(path, "S", "k", "w"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Profile, FailsQuietlyInAFolderThatCannotBeWritten) {
    EXPECT_FALSE(writeProfileString(dir.path() + "/no/such/folder/x.ini", "S", "k", "v"));
}

// Setting a key must keep the rest of the file, so two writers that both started from the same old
// text would lose one of the keys. Eight threads with 25 keys each, every thread in its own
// section, must leave all 200.
TEST_F(Profile, ConcurrentWritersLoseNoKey) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                writeProfileString(path, "S" + std::to_string(t), "k" + std::to_string(i), std::to_string(i));
                // Mixes reads in among the writes; the value is ignored because the key may not
                // have been written yet.
                getProfileString(path, "S0", "k0", "");
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_EQ(getProfileString(path, "S" + std::to_string(t), "k" + std::to_string(i), "ERROR"),
                      std::to_string(i));
        }
    }
}

TEST(PrivateFolder, OnlyAFolderOfThisUserClosedToOthers) {
    TempFolder dir;
    const std::string folder = dir.path() + "/logs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(isPrivateFolder(folder));
    ::chmod(folder.c_str(), 0777);
    EXPECT_FALSE(isPrivateFolder(folder));
    const std::string link = dir.path() + "/link";
    ::chmod(folder.c_str(), 0700);
    // The folder is back at 0700 by now, so being a link is the only reason left to refuse.
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_FALSE(isPrivateFolder(link));
    EXPECT_FALSE(isPrivateFolder(dir.path() + "/absent"));
}

// Several keys set in one write leave the file exactly as writing them one by one does, whatever
// the file held: its line ends, blank lines at its end, sections in another case, no file at all.
TEST_F(Profile, KeysWrittenTogetherLeaveWhatWritingThemOneByOneLeaves) {
    // The port is set twice under different spellings, so the batch has to let a later entry see
    // an earlier one and end with 46101. The sections that some starting files lack also test the
    // order in which new ones are added.
    const std::vector<ProfileValue> values = {
        {"StringFileInfo", "ProductVersion", "1.0.0.1"},
        {"ToolTip", "toolTipPrefix", "版本 : "},
        {"Agent", "port", "46100"},
        {"agent", "PORT", "46101"},
        {"NSIS_INSTALLER_FILE_INFO", "InstallDir", "Basic"},
    };
    // No file and an empty file are separate starting points.
    const std::optional<std::string> starts[] = {
        std::nullopt,
        "",
        "\n\n\n",
        "[Agent]\r\nname=x\r\n\r\n\r\n",
        "[Agent]\nother=1\n[ToolTip]\n\n; note\nkeep=1",
        "; only a comment\r",
        "[agent]\r\nport=1\n[x]\ny=2\n\n",
    };
    for (const auto& start : starts) {
        const std::string one = dir.path() + "/one.ini";
        const std::string all = dir.path() + "/all.ini";
        ::unlink(one.c_str());
        ::unlink(all.c_str());
        if (start) {
            ASSERT_TRUE(writeFileAtomically(one, *start));
            ASSERT_TRUE(writeFileAtomically(all, *start));
        }
        // Writing one by one sets the reference, so the test needs no expected text of its own for
        // each starting file.
        for (const auto& v : values) ASSERT_TRUE(writeProfileString(one, v.section, v.key, v.value));
        ASSERT_TRUE(writeProfileStrings(all, values));
        EXPECT_EQ(readText(all), readText(one)) << (start ? *start : "(no file)");
    }
}
